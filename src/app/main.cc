#include "shell/gtk_shell.h"

int main(int argc, char** argv) { return tavrin::shell::run(argc, argv); }

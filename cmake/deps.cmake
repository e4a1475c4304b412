# Every outside library the program and its tests use, found once here so that each folder's
# CMakeLists only names the targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(EXPAT REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
include(GoogleTest)

pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gobject-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# Tests send real keystrokes through the X server (XTest).
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)

find_library(CLD2_LIBRARY NAMES cld2 REQUIRED)
find_path(CLD2_INCLUDE_DIR NAMES cld2/public/compact_lang_det.h REQUIRED)
add_library(tv_cld2 INTERFACE)
target_link_libraries(tv_cld2 INTERFACE ${CLD2_LIBRARY})
target_include_directories(tv_cld2 SYSTEM INTERFACE ${CLD2_INCLUDE_DIR})

find_library(DATE_TZ_LIBRARY NAMES date-tz REQUIRED)
add_library(tv_date_tz INTERFACE)
target_link_libraries(tv_date_tz INTERFACE ${DATE_TZ_LIBRARY})
target_compile_definitions(tv_date_tz INTERFACE USE_OS_TZDB=1)

find_library(RESOLV_LIBRARY NAMES resolv REQUIRED)

# SQLite: the amalgamation fetched by scripts/fetch-sqlite, always optimised and never sanitised
# (it is large and well tested; instrumenting it only slows every test).
set(TAVRIN_SQLITE_DIR ${PROJECT_SOURCE_DIR}/build/_deps/sqlite3 CACHE PATH "Folder with sqlite3.c and sqlite3.h")
if(NOT EXISTS ${TAVRIN_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "No SQLite amalgamation in ${TAVRIN_SQLITE_DIR}: run scripts/setup")
endif()
add_library(tv_sqlite3 STATIC ${TAVRIN_SQLITE_DIR}/sqlite3.c)
target_include_directories(tv_sqlite3 SYSTEM PUBLIC ${TAVRIN_SQLITE_DIR})
target_compile_options(tv_sqlite3 PRIVATE -O2 -g0 -w)
target_compile_definitions(tv_sqlite3 PUBLIC
  SQLITE_THREADSAFE=2 SQLITE_ENABLE_FTS5 SQLITE_DQS=0 SQLITE_DEFAULT_FOREIGN_KEYS=0
  SQLITE_OMIT_DEPRECATED SQLITE_ENABLE_COLUMN_METADATA)
# A new database is readable by its user only; its journal, WAL and shared-memory files take the
# database's mode.
target_compile_definitions(tv_sqlite3 PRIVATE SQLITE_DEFAULT_FILE_PERMISSIONS=0600)
# A page cache takes its pages one at a time as it needs them, not 20 at once when it is made.
# Every temporary b-tree of a statement (a materialised subquery, a window's partition, an IN list)
# has a page cache of its own: the bulk allocation of each went back to the system with the
# statement and came back as fresh pages the next time, and those page faults cost a short
# search more than everything else it did.
target_compile_definitions(tv_sqlite3 PRIVATE SQLITE_DEFAULT_PCACHE_INITSZ=0)
target_link_libraries(tv_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

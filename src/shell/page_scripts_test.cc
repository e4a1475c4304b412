#include "shell/page_scripts.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/assets/assets.h"

namespace tavrin::shell {
namespace {

// The front end's build compiles each page script into the file the shell looks for, leaving the
// module's exports where the body the shell runs finds them (ui/vite.config.ts).
TEST(PageScripts, EachIsBuiltIntoTheEmbeddedFrontEndWhereTheShellCallsIt) {
  for (PageScript script : {PageScript::painted, PageScript::press_seen, PageScript::caret_in_field}) {
    const std::string path(page_script_asset(script));
    SCOPED_TRACE(path);
    auto asset = assets::find_asset(path);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->content_type, "text/javascript; charset=utf-8");
    const std::string text(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    EXPECT_TRUE(text.starts_with("var tavrinPageScript = ")) << text.substr(0, 200);
    const std::string_view body = page_script_body(script);
    EXPECT_TRUE(body.starts_with(text));
    EXPECT_TRUE(body.ends_with("\nreturn await tavrinPageScript.run(params);")) << body.substr(text.size());
  }
}

}  // namespace
}  // namespace tavrin::shell

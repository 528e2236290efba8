// The URL rewriter: any rules file loads without fault in bounded time and memory, and a rewritten
// path always stays inside the site's root.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "plugins/rewrite/rewrite_request.h"
#include "plugins/rewrite/rewrite_rules.h"

using namespace kovra::plugins::rewrite;

namespace {

const std::string& ScratchFile() {
  static const std::string path = [] {
    char folder[] = "/tmp/kovra-rewrite-fuzz-XXXXXX";
    return std::string(mkdtemp(folder)) + "/Kovra_Rewrite.xml";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pieces = kovra::fuzz::Pieces(data, size, 3);
  const std::string& path = ScratchFile();
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(pieces[2].data(), 1, pieces[2].size(), file);
    std::fclose(file);
  }
  RewriteRuleSet rules;
  // A file that does not load leaves no rules: the requests below then run against none.
  kovra::platform::IgnoreFailure(LoadRewriteRules(path, rules).status());

  static char root[kPathBufferSize], file_path[kPathBufferSize], uri_path[kPathBufferSize];
  const std::string root_text = "/srv/www";
  std::snprintf(root, sizeof root, "%s", root_text.c_str());
  const std::string uri(pieces[1].substr(0, kPathBufferSize - 1));
  std::snprintf(uri_path, sizeof uri_path, "%s", uri.c_str());
  std::snprintf(file_path, sizeof file_path, "%s/index.html", root_text.c_str());
  PathRecord record{root, file_path, uri_path};
  if (RewriteRequestPath(rules, pieces[0], record)) {
    const std::string_view rewritten(file_path);
    KOVRA_FUZZ_CHECK(rewritten.substr(0, root_text.size()) == root_text);
    KOVRA_FUZZ_CHECK(rewritten.find("/../") == std::string_view::npos);
  }
  return 0;
}

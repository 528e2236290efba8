/*
 * Reads the rewrite rules file into a RewriteRuleSet with libxml2. LoadRewriteRules parses the
 * file with network access off and libxml2's own error output silenced by QuietXmlErrors.
 * ReadRules then walks rule elements, looking only under rewrite elements under http_host elements
 * under a Kovra_Rewrite root. ReadRule gives each rule its inherited host and base, cuts every
 * text to its limit, screens the pattern with PatternRefusal and compiles it with regcomp. Every
 * rule element found is appended, usable or not, and a problem rule adds one message instead of
 * failing the load; the set's destructor frees only patterns marked usable.
 */
#include "plugins/rewrite/rewrite_rules.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <optional>

#include "platform/text_rules.h"
#include "plugins/rewrite/rewrite_pattern_limits.h"

namespace kovra::plugins::rewrite {
namespace {

// Messages are cut to this many bytes by the same UTF-8-aware cut the rule texts use.
constexpr size_t kMaxMessageText = 1023;
// regerror writes at most this many bytes including the terminating NUL, so a longer library
// message is truncated.
constexpr size_t kRegexErrorBufferSize = 64;

// Element names are compared exactly; a prefixed (namespaced) element is another name.
bool IsElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0 &&
         (node->ns == nullptr || node->ns->prefix == nullptr);
}

std::string AttributeText(const xmlNode* node, const char* name) {
  // The no-namespace lookup ignores namespaced attributes. A missing attribute comes back as empty
  // text, so a rule without cond gets an empty cond.
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::string();
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

std::string ContentText(const xmlNode* node) {
  // The content joins all text below the node, CDATA included, so <![CDATA[/q?a<b]]> reads as
  // /q?a<b.
  xmlChar* value = xmlNodeGetContent(node);
  if (value == nullptr) return std::string();
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

std::string CutMessage(const std::string& text) { return platform::CutUtf8Text(text, kMaxMessageText); }

std::string PatternErrorText(int code, const regex_t& compiled, const std::string& pattern,
                             const std::string& host) {
  char error_text[kRegexErrorBufferSize] = {};
  regerror(code, &compiled, error_text, sizeof error_text);
  // Gives the form the tests check, such as "rewrite error: <code>(<text>)  pattern: [ host:
  // a.test\n", with two spaces before "pattern".
  return CutMessage("rewrite error: " + std::to_string(code) + "(" + error_text + ")  pattern: " + pattern +
                    " host: " + host + "\n");
}

// A rule element: pattern is the first pattern child, result the first result child after it.
void ReadRule(const xmlNode* rule_node, const std::string& host, const std::string& base, RewriteRuleSet& rules,
              std::vector<std::string>& messages) {
  // Held by pointer so each compiled regex_t stays at one address while the vector grows.
  auto rule = std::make_unique<RewriteRule>();
  rule->host = platform::CutUtf8Text(host, kMaxHostText);
  rule->base = platform::CutUtf8Text(base, kMaxBaseText);
  rule->cond = platform::CutUtf8Text(AttributeText(rule_node, "cond"), kMaxCondText);
  const xmlNode* pattern_node = nullptr;
  const xmlNode* result_node = nullptr;
  // Only the first pattern child counts, and only a result that comes after it. Other children
  // between them are skipped, and a result placed before the pattern is never seen.
  for (const xmlNode* child = rule_node->children; child != nullptr; child = child->next) {
    if (pattern_node == nullptr) {
      if (IsElement(child, "pattern")) pattern_node = child;
    } else if (IsElement(child, "result")) {
      result_node = child;
      break;
    }
  }
  // An incomplete rule is still kept, unusable and with an empty result.
  if (pattern_node == nullptr || result_node == nullptr) {
    messages.push_back(CutMessage("rewrite error: a rule needs a pattern and a result after it  host: " +
                                       rule->host + "\n"));
  } else {
    const std::string pattern = ContentText(pattern_node);
    rule->result = platform::CutUtf8Text(ContentText(result_node), kMaxResultText);
    // Checked before regcomp, whose memory such a pattern would exhaust.
    if (std::optional<std::string> refusal = PatternRefusal(pattern)) {
      messages.push_back(
          CutMessage("rewrite error: " + *refusal + "  pattern: " + pattern + " host: " + rule->host + "\n"));
      // The refused rule is kept with usable false; regcomp never ran on it, so the destructor
      // leaves it alone.
      rules.rules.push_back(std::move(rule));
      return;
    }
    const int code = regcomp(&rule->compiled, pattern.c_str(), REG_EXTENDED);
    if (code == 0) {
      rule->usable = true;
    } else {
      // compiled is not valid after a failed regcomp; usable stays false so the destructor skips
      // regfree.
      messages.push_back(PatternErrorText(code, rule->compiled, pattern, rule->host));
    }
  }
  // Together with the early return above, each rule element adds exactly one entry, in document
  // order.
  rules.rules.push_back(std::move(rule));
}

void ReadRules(const xmlNode* root, RewriteRuleSet& rules, std::vector<std::string>& messages) {
  // Only direct children are scanned at each level, so a rule directly under http_host is skipped,
  // as is a rewrite directly under the root. An http_host without name gives its rules the host
  // "".
  for (const xmlNode* host_node = root->children; host_node != nullptr; host_node = host_node->next) {
    if (!IsElement(host_node, "http_host")) continue;
    const std::string host = AttributeText(host_node, "name");
    for (const xmlNode* rewrite_node = host_node->children; rewrite_node != nullptr;
         rewrite_node = rewrite_node->next) {
      if (!IsElement(rewrite_node, "rewrite")) continue;
      // A missing base is empty, a prefix every request path has.
      const std::string base = AttributeText(rewrite_node, "base");
      for (const xmlNode* rule_node = rewrite_node->children; rule_node != nullptr; rule_node = rule_node->next) {
        if (IsElement(rule_node, "rule")) ReadRule(rule_node, host, base, rules, messages);
      }
    }
  }
}

void IgnoreGenericError(void*, const char*, ...) {}
void IgnoreStructuredError(void*, xmlError*) {}

// Keeps libxml2 from printing to standard error while the rules are read; the caller reports the
// reader's last error itself. The handlers are per thread.
class QuietXmlErrors {
 public:
  // Captures the handlers in force before replacing them, so the destructor puts back exactly what
  // the caller had.
  QuietXmlErrors() : generic_(xmlGenericError), generic_context_(xmlGenericErrorContext),
                     structured_(xmlStructuredError), structured_context_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
    xmlSetStructuredErrorFunc(nullptr, IgnoreStructuredError);
  }
  ~QuietXmlErrors() {
    xmlSetGenericErrorFunc(generic_context_, generic_);
    xmlSetStructuredErrorFunc(structured_context_, structured_);
  }
  QuietXmlErrors(const QuietXmlErrors&) = delete;
  QuietXmlErrors& operator=(const QuietXmlErrors&) = delete;

 private:
  xmlGenericErrorFunc generic_;
  void* generic_context_;
  xmlStructuredErrorFunc structured_;
  void* structured_context_;
};

std::string ReaderErrorText(xmlParserCtxt* context) {
  const xmlError* error = xmlCtxtGetLastError(context);
  // No recorded error, or one without text, gives "unknown error"; trailing line breaks and spaces
  // are stripped so what() stays on one line.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Only usable rules hold a successfully compiled pattern, so only they are freed.
RewriteRuleSet::~RewriteRuleSet() {
  for (const auto& rule : rules) {
    if (rule->usable) regfree(&rule->compiled);
  }
}

platform::StatusOr<std::vector<std::string>> LoadRewriteRules(const std::string& path, RewriteRuleSet& rules) {
  xmlInitParser();
  // Lives until return, covering both the parse and the walk of the tree.
  QuietXmlErrors quiet;
  xmlParserCtxt* context = xmlNewParserCtxt();
  if (context == nullptr) return platform::Status::Failed(0, "out of memory");
  // No network access, no external DTDs; errors are reported by the caller, not printed.
  xmlDoc* document =
      xmlCtxtReadFile(context, path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr) {
    // The message belongs to the context, so it is copied out before the context is freed.
    platform::Status failed = platform::Status::Failed(0, ReaderErrorText(context));
    xmlFreeParserCtxt(context);
    return failed;
  }
  std::vector<std::string> messages;
  const xmlNode* root = xmlDocGetRootElement(document);
  // A document with another root, or none, loads successfully with no rules and no messages.
  if (root != nullptr && IsElement(root, "Kovra_Rewrite")) ReadRules(root, rules, messages);
  // The tree can go now: every text the rules keep was copied into a std::string.
  xmlFreeDoc(document);
  xmlFreeParserCtxt(context);
  return messages;
}

}  // namespace kovra::plugins::rewrite

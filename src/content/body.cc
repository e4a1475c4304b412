#include "content/body.h"

#include <gumbo.h>

#include <algorithm>
#include <set>

#include "content/body_text.h"
#include "content/header_fields.h"
#include "content/mime.h"
#include "core/unicode.h"

namespace tavrin::content {
namespace {

// A leaf or container of the parsed message with its position in message order.
struct Node {
  GMimeObject* object = nullptr;
  std::size_t order = 0;
};

// The message's text and HTML body lists and its attachment list, chosen as JMAP does
// (RFC 8621, section 4.1.4): alternatives feed one list each; outside alternatives a plain-text
// or HTML part feeds both lists; related parts after the first, parts with a disposition of
// "attachment" and non-text parts are attachments. Inline media also count as attachments here,
// so that inline images always reach the attachment list.
struct BodyLists {
  std::vector<Node> text;
  std::vector<Node> html;
  std::vector<Node> attachments;
  std::size_t next_order = 0;
};

std::string lower_type(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr) return "text/plain";
  const char* media = g_mime_content_type_get_media_type(type);
  const char* sub = g_mime_content_type_get_media_subtype(type);
  return core::ascii_lower(std::string(media ? media : "") + "/" + (sub ? sub : ""));
}

bool has_attachment_disposition(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  if (disposition == nullptr) return false;
  const char* kind = g_mime_content_disposition_get_disposition(disposition);
  return kind != nullptr && core::ascii_iequals(kind, "attachment");
}

bool is_inline_media(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

std::optional<std::string> attachment_file_name(GMimeObject* object) {
  if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object)) {
    if (auto name =
            mime::non_empty(g_mime_content_disposition_get_parameter(disposition, "filename"))) {
      return core::decode_utf8_lossy(*name);
    }
  }
  if (auto name = mime::non_empty(g_mime_object_get_content_type_parameter(object, "name"))) {
    return core::decode_utf8_lossy(*name);
  }
  return std::nullopt;
}

std::optional<std::string> part_boundary(GMimeObject* object) {
  if (g_mime_object_get_header(object, "Content-Type") == nullptr) return std::nullopt;
  return mime::non_empty(g_mime_object_get_content_type_parameter(object, "boundary"));
}

void parse_structure(const std::vector<GMimeObject*>& parts, std::string_view multipart_type,
                     bool in_alternative, std::vector<Node>* html_body,
                     std::vector<Node>* text_body, BodyLists& lists) {
  const std::ptrdiff_t text_length =
      text_body ? static_cast<std::ptrdiff_t>(text_body->size()) : -1;
  const std::ptrdiff_t html_length =
      html_body ? static_cast<std::ptrdiff_t>(html_body->size()) : -1;
  // Only inline media so far: a logo or screenshot placed above the text. The first text part
  // after them is still the body (the root of a related multipart) rather than an attachment.
  bool only_media_before = true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    GMimeObject* part = parts[i];
    const Node node{part, lists.next_order++};
    const std::string type = lower_type(part);
    const bool is_text = type == "text/plain" || type == "text/html";
    const bool leads = only_media_before;
    only_media_before = only_media_before && !GMIME_IS_MULTIPART(part) && is_inline_media(type);
    if (GMIME_IS_MULTIPART(part)) {
      const std::string sub = type.substr(type.find('/') + 1);
      std::vector<GMimeObject*> children;
      const int count = g_mime_multipart_get_count(GMIME_MULTIPART(part));
      for (int c = 0; c < count; ++c)
        children.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(part), c));
      parse_structure(children, sub, in_alternative || sub == "alternative", html_body, text_body,
                      lists);
      continue;
    }
    const bool is_inline =
        !has_attachment_disposition(part) && (is_text || is_inline_media(type)) &&
        (leads || (multipart_type != "related" &&
                   (is_inline_media(type) || !attachment_file_name(part).has_value())));
    if (!is_inline) {
      lists.attachments.push_back(node);
      continue;
    }
    if (multipart_type == "alternative") {
      if (type == "text/plain") {
        if (text_body) text_body->push_back(node);
      } else if (type == "text/html") {
        if (html_body) html_body->push_back(node);
      } else {
        lists.attachments.push_back(node);
      }
      continue;
    }
    if (in_alternative) {
      if (type == "text/plain") html_body = nullptr;
      if (type == "text/html") text_body = nullptr;
    }
    if (text_body) text_body->push_back(node);
    if (html_body) html_body->push_back(node);
    if (!is_text) lists.attachments.push_back(node);
  }
  if (multipart_type == "alternative" && text_body && html_body) {
    const auto text_now = static_cast<std::ptrdiff_t>(text_body->size());
    const auto html_now = static_cast<std::ptrdiff_t>(html_body->size());
    if (text_length == text_now && html_length != html_now) {
      for (std::ptrdiff_t k = html_length; k < html_now; ++k) text_body->push_back((*html_body)[k]);
    }
    if (html_length == html_now && text_length != text_now) {
      for (std::ptrdiff_t k = text_length; k < text_now; ++k) html_body->push_back((*text_body)[k]);
    }
  }
}

BodyLists body_lists(GMimeMessage* message) {
  BodyLists lists;
  GMimeObject* root = g_mime_message_get_mime_part(message);
  if (root == nullptr) return lists;
  parse_structure({root}, "mixed", false, &lists.html, &lists.text, lists);
  std::sort(lists.attachments.begin(), lists.attachments.end(),
            [](const Node& a, const Node& b) { return a.order < b.order; });
  return lists;
}

std::string part_content_text(GMimeObject* object) {
  return GMIME_IS_PART(object) ? mime::part_text(GMIME_PART(object)) : std::string();
}

std::string attachment_bytes(GMimeObject* object) {
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner == nullptr) return {};
    mime::Ref<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return array ? std::string(reinterpret_cast<const char*>(array->data), array->len)
                 : std::string();
  }
  if (GMIME_IS_PART(object)) return mime::part_bytes(GMIME_PART(object));
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Content-IDs that the HTML body refers to through "cid:" addresses, each as written and
// with its %XX escapes decoded (RFC 2392 writes the identifier URL-encoded; many senders do not).
std::set<std::string, std::less<>> referenced_content_ids(const std::optional<std::string>& html) {
  std::set<std::string, std::less<>> ids;
  if (!html) return ids;
  const std::string lower = core::ascii_lower(*html);
  for (std::size_t at = lower.find("cid:"); at != std::string::npos; at = lower.find("cid:", at + 4)) {
    const std::size_t start = at + 4;
    const std::size_t end = html->find_first_of("\"'<>() \t\r\n", start);
    const std::string_view id = std::string_view(*html).substr(start, end == std::string::npos ? end : end - start);
    if (id.empty()) continue;
    ids.emplace(id);
    std::string decoded;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (id[i] == '%' && i + 2 < id.size() && hex_value(id[i + 1]) >= 0 && hex_value(id[i + 2]) >= 0) {
        decoded += static_cast<char>(hex_value(id[i + 1]) * 16 + hex_value(id[i + 2]));
        i += 2;
      } else {
        decoded += id[i];
      }
    }
    ids.insert(std::move(decoded));
  }
  return ids;
}

// Whether a part of the attachment list is shown inside the message rather than listed as a file.
// A disposition of "attachment" always lists it, and a text part otherwise stays with the text.
// Any other part is something a user would call a file (a scan, a PDF, a picture the body does
// not show) unless the HTML body shows it by its Content-ID: then it stays inline when it is a
// picture or has no name of its own.
bool shown_inline(GMimeObject* object, const std::optional<std::string>& content_id,
                  const std::set<std::string, std::less<>>& referenced) {
  if (has_attachment_disposition(object)) return false;
  const std::string type = lower_type(object);
  if (type.starts_with("text/")) return true;
  if (!content_id || !referenced.contains(*content_id)) return false;
  return type.starts_with("image/") || !attachment_file_name(object).has_value();
}

std::vector<ExtractedAttachment> collect_attachments(const BodyLists& lists, const std::optional<std::string>& html) {
  const auto referenced = referenced_content_ids(html);
  std::vector<ExtractedAttachment> out;
  for (const Node& node : lists.attachments) {
    GMimeObject* object = node.object;
    ExtractedAttachment a;
    a.filename = attachment_file_name(object);
    if (g_mime_object_get_header(object, "Content-Type") != nullptr) {
      GMimeContentType* type = g_mime_object_get_content_type(object);
      const char* media = g_mime_content_type_get_media_type(type);
      const char* sub = g_mime_content_type_get_media_subtype(type);
      std::string mime_type = media ? media : "";
      if (sub != nullptr && *sub != '\0') mime_type += std::string("/") + sub;
      if (!mime_type.empty()) a.mime_type = core::decode_utf8_lossy(mime_type);
    }
    if (auto cid = mime::non_empty(g_mime_object_get_content_id(object))) {
      a.content_id = core::decode_utf8_lossy(*cid);
    }
    a.data = attachment_bytes(object);
    a.size = static_cast<std::int64_t>(a.data.size());
    a.is_inline = shown_inline(object, a.content_id, referenced);
    out.push_back(std::move(a));
  }
  return out;
}

// Text with its line breaks kept: a bare CR (old Mac line ends) becomes a line feed, so that
// renderings that drop CRs do not glue its lines together; NUL bytes go.
std::string with_line_feeds(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t cr = raw.find('\r');
  std::size_t nul = raw.find('\0');
  for (std::size_t i = 0;;) {
    const std::size_t at = std::min({cr, nul, raw.size()});
    out.append(raw, i, at - i);
    if (at == raw.size()) return out;
    if (at == cr) {
      out += at + 1 < raw.size() && raw[at + 1] == '\n' ? '\r' : '\n';
      cr = raw.find('\r', at + 1);
    } else {
      nul = raw.find('\0', at + 1);
    }
    i = at + 1;
  }
}

// A text part's content as UTF-8, line breaks kept.
std::string body_part_text(GMimeObject* object) {
  return with_line_feeds(part_content_text(object));
}

// A later inline part of the HTML view: its text escaped, line feeds as "<br/>", in a block of
// its own.
std::string text_block(std::string_view text) {
  std::string out = "<div>";
  for (char c : core::trim(text)) {
    switch (c) {
      case '\n':
        out += "<br/>";
        break;
      case '\r':
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  out += "</div>";
  return out;
}

// Puts a block at the end of an HTML body: before its last "</body>", else after everything.
void append_block(std::string& html, std::string_view block) {
  const std::string lower = core::ascii_lower(html);
  const std::size_t end = lower.rfind("</body>");
  html.insert(end == std::string::npos ? html.size() : end, block);
}

// One text part of a body list: whether it is HTML, and its content.
struct TextPart {
  bool is_html = false;
  std::string content;
};

// The text parts of a body list in order; media in the list are skipped (they are attachments).
std::vector<TextPart> text_parts(const std::vector<Node>& parts) {
  std::vector<TextPart> out;
  for (const Node& node : parts) {
    const std::string type = lower_type(node.object);
    if (type == "text/html" || type == "text/plain")
      out.push_back({type == "text/html", body_part_text(node.object)});
  }
  return out;
}

// The HTML view: the first text part of the HTML-body list (an HTML part as it is, a plain-text
// part rendered), then every later text part of the list as an escaped text block, so that text
// the sender split over several inline parts is all shown.
std::optional<std::string> html_view(const std::vector<Node>& parts) {
  std::optional<std::string> html;
  for (const TextPart& part : text_parts(parts)) {
    if (!html) {
      html = part.is_html ? part.content : text_to_html_rendering(part.content);
      continue;
    }
    const std::string text = part.is_html ? html_to_text_rendering(part.content) : part.content;
    if (!core::trim(text).empty()) append_block(*html, text_block(text));
  }
  return html;
}

// The text view: every text part of the text-body list in order (plain text without leaked CSS
// rules, HTML rendered as text), separated by a blank line. Blank parts add nothing.
std::optional<std::string> text_view(const std::vector<Node>& parts) {
  std::optional<std::string> text;
  for (const TextPart& part : text_parts(parts)) {
    std::string piece =
        part.is_html ? html_to_text_rendering(part.content) : strip_css_rules(part.content, 0);
    if (!text || core::trim(*text).empty()) {
      text = std::move(piece);
      continue;
    }
    if (core::trim(piece).empty()) continue;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    *text += "\n\n";
    *text += core::trim(piece);
  }
  return text;
}

ExtractedBody read_body_parts(GMimeMessage* message) {
  ExtractedBody body;
  const BodyLists lists = body_lists(message);
  body.html = html_view(lists.html);
  body.text = text_view(lists.text);
  if (!body.text && body.html) body.text = strip_html_text(*body.html);
  if (!body.text && !body.html) {
    // A multipart whose boundary never occurs (missing, cut off or misspelt parameter) has no
    // parts at all: everything after its header is its prologue. Show that as plain text rather
    // than an empty message.
    GMimeObject* root = g_mime_message_get_mime_part(message);
    if (root != nullptr && GMIME_IS_MULTIPART(root) &&
        g_mime_multipart_get_count(GMIME_MULTIPART(root)) == 0) {
      const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(root));
      if (prologue != nullptr && !core::trim(prologue).empty()) {
        const std::string text = with_line_feeds(mime::unlabelled_text(prologue));
        body.text = strip_css_rules(text, 0);
        body.html = text_to_html_rendering(text);
      }
    }
  }
  if (body.text) body.snippet = snippet_of(*body.text);
  body.attachments = collect_attachments(lists, body.html);
  return body;
}

void collect_boundaries(GMimeObject* object, std::vector<std::string>& out) {
  if (object == nullptr) return;
  if (auto boundary = part_boundary(object)) out.push_back(std::move(*boundary));
  if (!GMIME_IS_MULTIPART(object)) return;
  const int count = g_mime_multipart_get_count(GMIME_MULTIPART(object));
  for (int i = 0; i < count; ++i)
    collect_boundaries(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), out);
}

// The end of the header field that starts at `start`: its last line break not followed by a
// continuation line, or the end of the bytes.
std::size_t header_field_end(std::string_view raw, std::size_t start) {
  std::size_t pos = start;
  while (true) {
    const std::size_t eol = raw.find('\n', pos);
    if (eol == std::string_view::npos) return raw.size();
    if (eol + 1 >= raw.size() || (raw[eol + 1] != ' ' && raw[eol + 1] != '\t')) return eol;
    pos = eol + 1;
  }
}

// Some mailers fold a multipart's Content-Type before its boundary parameter without the ";"
// ("multipart/mixed\r\n\tboundary=x"); the parser then sees no boundary and no parts. Collects,
// for each such multipart, the position in `raw` where the missing ";" belongs.
void collect_missing_separators(GMimeObject* object, std::string_view raw,
                                std::vector<std::size_t>& out) {
  if (object == nullptr || !GMIME_IS_MULTIPART(object)) return;
  const int count = g_mime_multipart_get_count(GMIME_MULTIPART(object));
  for (int i = 0; i < count; ++i)
    collect_missing_separators(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), raw, out);
  if (part_boundary(object)) return;
  GMimeHeader* header =
      g_mime_header_list_get_header(g_mime_object_get_header_list(object), "Content-Type");
  if (header == nullptr) return;
  const gint64 offset = g_mime_header_get_offset(header);
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= raw.size()) return;
  const auto start = static_cast<std::size_t>(offset);
  if (!core::ascii_istarts_with(raw.substr(start), "Content-Type:")) return;
  const std::string field =
      core::ascii_lower(raw.substr(start, header_field_end(raw, start) - start));
  const std::size_t name = field.find("boundary=");
  if (name == std::string::npos) return;
  std::size_t before = name;
  while (before > 0 && std::string_view(" \t\r\n").find(field[before - 1]) != std::string::npos)
    --before;
  if (before == name || before == 0 || field[before - 1] == ';') return;
  out.push_back(start + before);
}

bool has_text_or_html(const ExtractedBody& body) {
  return body.text.has_value() || body.html.has_value();
}

// Line breaks of the HTML-to-text rendering: br, the end of p and of the common block elements.
bool ends_line(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_TABLE:
      return true;
    default:
      return false;
  }
}

bool is_dropped(GumboTag tag) {
  return tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_SCRIPT ||
         tag == GUMBO_TAG_TEMPLATE;
}

class TextWriter {
 public:
  void text(std::string_view piece) {
    std::size_t pos = 0;
    while (pos < piece.size()) {
      const std::size_t start = pos;
      const char32_t c = core::next_code_point(piece, pos);
      if (core::is_white_space(c)) {
        pending_space_ = true;
        continue;
      }
      if (pending_space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
      pending_space_ = false;
      out_.append(piece.substr(start, pos - start));
    }
  }
  void line_break() {
    out_ += '\n';
    pending_space_ = false;
  }
  std::string finish() { return std::string(core::trim(out_)); }

 private:
  std::string out_;
  bool pending_space_ = false;
};

}  // namespace

std::string text_to_html_rendering(std::string_view text) {
  std::string out = "<html><body>";
  out.reserve(text.size() + 32);
  for (char c : text) {
    if (c == '\n') {
      out += "<br/>";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c != '\r') {
      out += c;
    }
  }
  out += "</body></html>";
  return out;
}

std::string html_to_text_rendering(std::string_view html) {
  // Recording parse errors copies the open-element stack each time: quadratic on deep nesting.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  TextWriter writer;
  // Iterative walk: mail HTML can nest deeper than the stack allows.
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
  };
  std::vector<Frame> stack{{output->root, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const GumboNode* node = frame.node;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
      writer.text(node->v.text.text);
      stack.pop_back();
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT || is_dropped(node->v.element.tag)) {
      stack.pop_back();
      continue;
    }
    const GumboVector& children = node->v.element.children;
    if (frame.next_child == 0 && node->v.element.tag == GUMBO_TAG_BR) writer.line_break();
    if (frame.next_child < children.length) {
      const auto* child = static_cast<const GumboNode*>(children.data[frame.next_child++]);
      stack.push_back({child, 0});
      continue;
    }
    if (ends_line(node->v.element.tag)) writer.line_break();
    stack.pop_back();
  }
  gumbo_destroy_output(&options, output);
  return writer.finish();
}

namespace {

// The parts of a message parsed from `raw_message`, which may be parsed again to repair it.
ExtractedBody extract_parsed(mime::Ref<GMimeMessage> message, std::string_view raw_message,
                             GMimeParserOptions* options) {
  std::vector<std::size_t> separators;
  collect_missing_separators(g_mime_message_get_mime_part(message.get()), raw_message, separators);
  std::string separated;
  if (!separators.empty()) {
    separated = raw_message;
    std::sort(separators.rbegin(), separators.rend());
    for (std::size_t at : separators) separated.insert(at, ";");
    if (mime::Ref<GMimeMessage> again = mime::parse_message(separated, options)) {
      message = std::move(again);
      raw_message = separated;
    }
  }
  ExtractedBody first = read_body_parts(message.get());
  if (has_text_or_html(first)) return first;

  std::vector<std::string> boundaries;
  collect_boundaries(g_mime_message_get_mime_part(message.get()), boundaries);
  if (boundaries.empty()) return first;
  std::string repaired(raw_message);
  for (auto it = boundaries.rbegin(); it != boundaries.rend(); ++it) {
    repaired += "\r\n--";
    repaired += *it;
    repaired += "--\r\n";
  }
  mime::Ref<GMimeMessage> again = mime::parse_message(repaired, options);
  if (!again) return first;
  ExtractedBody second = read_body_parts(again.get());
  return has_text_or_html(second) ? second : first;
}

}  // namespace

ExtractedBody extract_body(std::string_view raw_message) {
  mime::Options options = mime::make_options();
  mime::Ref<GMimeMessage> message = mime::parse_message(raw_message, options.get());
  if (!message) return {};
  return extract_parsed(std::move(message), raw_message, options.get());
}

ExtractedMessage extract_message(std::string_view account_id, std::string_view raw_message) {
  ExtractedMessage out;
  out.headers.account_id = std::string(account_id);
  mime::Options options = mime::make_options();
  // A well-formed header block is read without the parser, as a fetched one is, and the parser
  // gets the message with only the fields that shape its body: building and freeing a message
  // object with every field of a long header block (Received chains, signatures) was about a third
  // of the time it took to read a message with a 2 KB header block.
  if (const auto fields = split_header_fields(header_block_of(raw_message))) {
    // The shaped message is written once, into the array its stream reads in place.
    GByteArray* shaped = g_byte_array_sized_new(static_cast<guint>(raw_message.size()));
    const auto append = [shaped](std::string_view bytes) {
      g_byte_array_append(shaped, reinterpret_cast<const guint8*>(bytes.data()),
                          static_cast<guint>(bytes.size()));
    };
    for (const RawField& field : *fields) {
      if (core::ascii_istarts_with(field.name, "Content-") ||
          core::ascii_iequals(field.name, "MIME-Version")) {
        append(field.name);
        append(":");
        append(field.value);
      }
    }
    // The empty line and the body follow the last field (the fields are views into raw_message).
    std::size_t body = 0;
    if (!fields->empty()) {
      const std::string_view last = fields->back().value;
      body = static_cast<std::size_t>(last.data() + last.size() - raw_message.data());
    }
    append(raw_message.substr(body));
    const mime::Ref<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(shaped));
    const std::string_view bytes(reinterpret_cast<const char*>(shaped->data), shaped->len);
    if (mime::Ref<GMimeMessage> message = mime::parse_message(stream.get(), options.get())) {
      mime::read_header_fields(*fields, options.get(), true, out.headers);
      out.body = extract_parsed(std::move(message), bytes, options.get());
      return out;
    }
  }
  mime::Ref<GMimeMessage> message = mime::parse_message(raw_message, options.get());
  if (!message) return out;
  mime::read_header_fields(GMIME_OBJECT(message.get()), options.get(), true, out.headers);
  out.body = extract_parsed(std::move(message), raw_message, options.get());
  return out;
}

}  // namespace tavrin::content

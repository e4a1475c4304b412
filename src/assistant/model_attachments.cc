/*
 * Describes a message's attachments to a model as note lines plus optional content blocks. The
 * list is loaded in one store closure, then judged file by file: the stored path is confined to
 * the data folder, the type is classified, and the file becomes a block, extracted text or a
 * reason. An outcome that carries content lowers the caller's budget, so the order of files
 * decides which of them get through, and passing the same budget on to another message continues
 * the count.
 */
#include "assistant/model_attachments.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "assistant/extract.h"
#include "core/base64.h"
#include "core/unicode.h"
#include "store/bodies.h"
#include "store/stored_files.h"

namespace tavrin::assistant {

namespace {

// The em dash, with a blank either side, before a reason.
constexpr std::string_view kDash = " \u2014 ";

struct Judged {
  std::string rest;  // the note line after the quoted name
  std::optional<ai::AiAttachment> block{};
};

// The character limit of one file: what is left, at most kAttachmentTextPerFile.
std::size_t text_limit(const AttachmentBudget& budget) { return std::min(budget.text_chars_left, kAttachmentTextPerFile); }

// The subtraction is clamped because a cut text also carries a truncation mark and can be longer
// than its limit: with 5987 left, a text of 6000 characters takes 5987 and leaves 0 instead of
// wrapping the unsigned count.
void spend_text(AttachmentBudget& budget, std::string_view text) {
  budget.text_chars_left -= std::min(budget.text_chars_left, core::code_point_count(text));
}

// A content block of the whole file, when blocks are allowed and the stored size fits the budget.
std::optional<std::string> try_block(const store::AttachmentFile& file, const std::string& path,
                                     AttachmentBudget& budget, bool blocks_allowed) {
  // A negative stored size counts as zero, so it cannot add to the byte allowance.
  const std::int64_t size = std::max<std::int64_t>(file.size, 0);
  if (!blocks_allowed || file.size > kAttachmentBlockMaxBytes || budget.blocks_left == 0 ||
      size > budget.block_bytes_left) {
    return std::nullopt;
  }
  auto data = read_file_base64(path);
  if (!data) return std::nullopt;
  // Spent only after the read succeeded, so an unreadable file leaves the allowance for later
  // ones.
  budget.blocks_left -= 1;
  budget.block_bytes_left = std::max<std::int64_t>(budget.block_bytes_left - size, 0);
  return data;
}

bool has_text(const std::optional<std::string>& text) { return text && !core::trim(*text).empty(); }

Judged cannot_extract(const std::string& mime) {
  return {fmt::format(" ({}){}content couldn't be extracted.", mime.empty() ? "unknown type" : mime, kDash)};
}

// The file is read only where its stored path leads inside the data folder; a path that leads
// anywhere else is judged like a file that cannot be read, and nothing of it goes to the model.
Judged judge(const store::AttachmentFile& file, const std::filesystem::path& data_dir, const std::string& stored_path,
             const std::string& name, AttachmentBudget& budget, bool blocks_allowed) {
  const std::string mime = file.mime_type.value_or("");
  // The outer result and the inner optional are tested separately, since either may be empty;
  // below, only the confined path is opened, not `stored_path`.
  auto confined = store::confined_stored_path(data_dir, stored_path);
  if (!confined || !*confined) return cannot_extract(mime);
  const std::string path = (*confined)->string();
  switch (classify_attachment(mime, name)) {
    case AttachmentKind::Pdf: {
      // A PDF refused as a block, whether by provider, size, count or a failed read, still gets a
      // second chance as text.
      if (auto data = try_block(file, path, budget, blocks_allowed)) {
        return {" (PDF)" + std::string(kDash) + "provided to you as a document below.",
                ai::AiAttachment{"application/pdf", std::move(*data), name, ai::AiAttachmentKind::Document}};
      }
      const std::size_t limit = text_limit(budget);
      // A spent allowance skips the read altogether and ends in the same note as a PDF without
      // text.
      std::optional<std::string> text = limit == 0 ? std::nullopt : pdf_file_text(path, limit);
      if (!has_text(text)) return {" (PDF)" + std::string(kDash) + "content couldn't be extracted."};
      spend_text(budget, *text);
      return {" (PDF), extracted text:\n" + *text};
    }
    case AttachmentKind::Image: {
      // An image has no text to fall back on, so every refused block leads to the note below.
      if (auto data = try_block(file, path, budget, blocks_allowed)) {
        return {" (image)" + std::string(kDash) + "provided to you as an image below.",
                ai::AiAttachment{image_media_type(mime, name), std::move(*data), name, ai::AiAttachmentKind::Image}};
      }
      return {" (image)" + std::string(kDash) + "not readable with the current AI provider."};
    }
    case AttachmentKind::Text: {
      const std::size_t limit = text_limit(budget);
      std::optional<std::string> text = limit == 0 ? std::nullopt : read_text_file(path, limit);
      if (!has_text(text)) return {fmt::format(" ({}){}empty or unreadable.", mime, kDash)};
      spend_text(budget, *text);
      return {fmt::format(" ({}), contents:\n{}", mime, *text)};
    }
    case AttachmentKind::Docx:
    case AttachmentKind::Xlsx: {
      auto outcome = extract_attachment_text(path, name, mime, text_limit(budget));
      // Any outcome other than ready text, whatever its cause, becomes the same note.
      auto* ready = std::get_if<ExtractReady>(&outcome);
      if (!ready) return {fmt::format(" ({}){}content couldn't be extracted.", mime, kDash)};
      spend_text(budget, ready->text);
      return {fmt::format(" ({}), extracted text:\n{}", mime, ready->text)};
    }
    case AttachmentKind::Other:
      break;
  }
  return cannot_extract(mime);
}

}  // namespace

// The 15728640 bytes are 15 * 1024 * 1024, so two files at the per-file cap of 10 MiB do not fit
// together.
AttachmentBudget context_attachment_budget() {
  return AttachmentBudget{.text_chars_left = 12000, .blocks_left = 5, .block_bytes_left = 15728640};
}

std::optional<std::string> read_file_base64(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being parsed as a function declaration. An empty file
  // gives the encoding of no bytes, not none.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return core::base64_encode(bytes);
}

ModelAttachments collect_ai_attachments(store::Db& db, const std::filesystem::path& data_dir, std::int64_t message_id,
                                        AttachmentBudget& budget, bool blocks_allowed) {
  auto files = db.with_conn([&](store::Connection& conn) { return store::load_attachment_files(conn, message_id); });
  if (!files) return {};
  ModelAttachments out;
  std::vector<std::string> lines;
  for (const auto& file : *files) {
    const std::string name = file.filename.value_or("attachment");
    Judged judged = file.cache_path
                        ? judge(file, data_dir, *file.cache_path, name, budget, blocks_allowed)
                        : Judged{std::string(kDash) + "not downloaded yet."};
    lines.push_back(fmt::format("- \"{}\"{}", name, judged.rest));
    // Blocks go into the result; `budget.blocks` is not touched here.
    if (judged.block) out.blocks.push_back(std::move(*judged.block));
  }
  out.note = fmt::format("{}", fmt::join(lines, "\n"));
  return out;
}

}  // namespace tavrin::assistant

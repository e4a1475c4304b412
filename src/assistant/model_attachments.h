// The attachments of an email as a model gets them: a whole file as a content block (a PDF as a
// document, a picture as an image), text read out of the file, or a one-line note saying why the
// file is not there. One budget is shared by every email of a request so that a long conversation
// with many files cannot blow the request up: the files are judged in attachment order, an early
// large text can leave nothing for later files, and the first blockable files that fit get blocks.
//
// Thread contract: collect_ai_attachments blocks its thread on one store closure and the file
// reads, one after another; the budget belongs to the calling task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/types.h"
#include "store/db.h"

namespace tavrin::assistant {

// The allowance of one AI request.
struct AttachmentBudget {
  std::size_t text_chars_left = 0;     // characters of extracted text
  std::size_t blocks_left = 0;         // files that may still go as content blocks
  std::int64_t block_bytes_left = 0;   // bytes of block data (by the stored sizes)
  std::vector<ai::AiAttachment> blocks{};  // the caller collects the blocks here
};

// The budget of one email context: 12000 characters, 5 blocks, 15 MiB.
AttachmentBudget context_attachment_budget();

inline constexpr std::size_t kAttachmentTextPerFile = 6000;
inline constexpr std::int64_t kAttachmentBlockMaxBytes = 10 * 1024 * 1024;

struct ModelAttachments {
  std::string note;  // one line per attachment joined by "\n"; empty without attachments
  std::vector<ai::AiAttachment> blocks{};  // made for this message, in attachment order
};

// Judges the message's non-inline attachments in order and lowers `budget` by what they spend;
// blocks only when `blocks_allowed` (the Anthropic provider). Only files inside `data_dir` are
// read. Never fails: a failing attachment list gives nothing, a failing file its note line.
ModelAttachments collect_ai_attachments(store::Db& db, const std::filesystem::path& data_dir, std::int64_t message_id,
                                        AttachmentBudget& budget, bool blocks_allowed);

// The whole file in standard base64; none when it cannot be read.
std::optional<std::string> read_file_base64(const std::filesystem::path& path);

}  // namespace tavrin::assistant

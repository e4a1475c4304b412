// The product's writing-style summary: a few of the account's recently sent emails shown to the
// product AI, which describes how the user writes. Nothing is stored here; the front end saves the
// edited text under the setting "tavrin_style:" + account id.
//
// Thread contract: blocks its thread; the samples are read before provider_lock is taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai/product_provider.h"
#include "core/error.h"
#include "state/app_state.h"
#include "store/db.h"

namespace tavrin::files {

// Characters of one sent email shown to the model.
inline constexpr std::size_t kStyleSampleChars = 1100;

// The samples of the account's newest sent emails that could be loaded, newest first, joined with
// one line feed. Errors: `tavrin` "No readable samples in this account's Sent folder yet", Db.
core::Result<std::string> style_samples(state::AppState& state, std::string_view account_id);

// The model's description of the account's writing style, exactly as it came back. Errors: those of
// style_samples and of the provider request.
core::Result<std::string> style_summary(state::AppState& state, const ai::ProductAiServices& services,
                                        std::string_view account_id);

// The saved style of the account (setting "tavrin_style:" + account id), read under `label`.
core::Result<std::optional<std::string>> read_style_summary(store::Db& db, std::string_view label,
                                                            std::string_view account_id);

}  // namespace tavrin::files

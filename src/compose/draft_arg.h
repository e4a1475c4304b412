// A Draft as a command argument (update_draft, save_server_draft): the record's JSON object with
// every key but replyToMessageId and originMessageId required; other keys are ignored. A value of
// another shape is refused before the command runs, with the field named in the reason.
#pragma once

#include <nlohmann/json.hpp>

#include "ipc/args.h"
#include "store/json_forms.h"
#include "store/records.h"

template <>
struct tavrin::ipc::ArgType<tavrin::store::Draft> {
  static ArgResult<store::Draft> read(const nlohmann::json& value) {
    return arg_result(store::draft_from_json(value));
  }
};

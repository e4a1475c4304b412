// The model lists of the settings screen: the OpenRouter catalogue's models that take tools, and
// the models installed on an Ollama server that take tools. Nothing is cached; every call asks the
// service again. The wire records are read leniently (unknown members ignored), but a required
// member that is missing makes the whole answer unreadable.
//
// Thread contract: stateless. A call blocks its thread for its requests; ollama_models issues its
// detail requests all at once (at most 32 in flight), each on a thread of its own, over one shared
// client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/http_client.h"
#include "core/error.h"

namespace tavrin::ai {

// One entry of a model list. Serialised {"id","name"}.
struct ModelOption {
  std::string id;
  std::string name;
  bool operator==(const ModelOption&) const = default;
};
void to_json(nlohmann::ordered_json& out, const ModelOption& option);

// ---- Wire records ------------------------------------------------------------------------------
// Each fails with "ai" and a description of what could not be decoded.

// The OpenRouter catalogue {"data": [{"id", "name", "supported_parameters"?}]}: the models whose
// supported parameters hold exactly "tools", in the service's order (neither sorted nor
// de-duplicated). A model without "id" or "name" fails the whole list.
core::Result<std::vector<ModelOption>> tool_models_from_catalog(std::string_view body);
// Ollama's installed models {"models"?: [{"name"}]}: the names in order.
core::Result<std::vector<std::string>> ollama_tag_names(std::string_view body);
// Ollama's model details {"capabilities"?: [...]}: whether they hold exactly "tools".
core::Result<bool> ollama_show_has_tools(std::string_view body);

// ---- Commands ----------------------------------------------------------------------------------

// openrouter_models: GET <OpenRouter base>/models without authorization. Errors: "network" (the
// client's text) when no answer arrives; "ai" "could not load the model list: <status> <reason>"
// for a status other than 200; "ai" with the client's or the decoder's text when the body cannot
// be read or decoded.
core::Result<std::vector<ModelOption>> openrouter_models(const AiTransport& transport);

// ollama_models: the server root is ollama_root_url(url); GET <root>/api/tags, then POST
// <root>/api/show for every installed model at once (32 at most in flight); keeps the models whose details list the
// "tools" capability, in the order of the tags, with id and name both the tag's name. A detail
// request without an answer, or whose body cannot be read or decoded, leaves its model out.
// Errors: "ai_unreachable" "Ollama is not responding" when the tag list gets no answer, or when
// there are tags and not one detail request got an answer; "ai" "unexpected response from
// Ollama: <status> <reason>" for a tag list status other than 200; "ai" with the client's or the
// decoder's text for an unreadable tag list. No models installed: the empty list.
core::Result<std::vector<ModelOption>> ollama_models(const AiTransport& transport, std::string_view url);

}  // namespace tavrin::ai

#include "core/json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavrin::core {

namespace {

using nlohmann::json;

AppError json_error(std::string message) { return AppError::other("json", message); }

// Builds the document like nlohmann's own DOM parser, but stops at the first container nested
// deeper than kMaxJsonDepth (a copy or dump of a deeper value recurses until the stack runs out)
// and, when `refuse_duplicates`, at the first repeated key instead of letting the last one win.
// A list at the byte-list path is gathered as bytes while its items are whole numbers 0–255 (one
// byte each instead of a JSON value each); at the first other item the bytes gathered so far
// become an ordinary list again.
template <class Json>
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  using typename nlohmann::json_sax<Json>::number_integer_t;
  using typename nlohmann::json_sax<Json>::number_unsigned_t;
  using typename nlohmann::json_sax<Json>::number_float_t;
  using typename nlohmann::json_sax<Json>::string_t;
  using typename nlohmann::json_sax<Json>::binary_t;

  DomBuilder(bool refuse_duplicates, std::span<const std::string_view> byte_list_path)
      : refuse_duplicates_(refuse_duplicates), byte_list_path_(byte_list_path) {}

  Json root;
  std::optional<AppError> error;

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override {
    if (bytes_ && value >= 0 && value <= 255) return add_byte(static_cast<std::uint8_t>(value));
    return add(value);
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (bytes_ && value <= 255) return add_byte(static_cast<std::uint8_t>(value));
    return add(value);
  }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override {
    // A list inside the byte list turns that back into an ordinary list (open() below).
    if (!bytes_ && at_byte_list_path()) {
      bytes_.emplace();
      return true;
    }
    return open(Json::array());
  }
  bool end_object() override { return close(); }
  bool end_array() override {
    if (bytes_) {
      place(Json::binary(std::move(*bytes_)));
      bytes_.reset();
      return true;
    }
    return close();
  }

  bool key(string_t& name) override {
    if (refuse_duplicates_ && open_.back()->contains(name)) {
      error = json_error(fmt::format("duplicate field `{}`", name));
      return false;
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view what = e.what();
    // Drop the "[json.exception.parse_error.101] " tag: callers show the rest.
    if (auto tag_end = what.find("] "); what.starts_with("[") && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    error = json_error(fmt::format("invalid JSON: {}", what));
    return false;
  }

 private:
  Json* place(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool add(Json value) {
    spill_bytes();
    place(std::move(value));
    return true;
  }
  bool add_byte(std::uint8_t value) {
    bytes_->push_back(value);
    return true;
  }
  bool open(Json value) {
    spill_bytes();
    if (open_.size() >= kMaxJsonDepth) {
      error = json_error(std::string(kJsonTooDeep));
      return false;
    }
    // Pointers stay valid: a container only grows while it is the innermost open one, and the
    // pointer kept to it lives in its parent, which does not change meanwhile.
    open_key_.push_back(open_.empty() || open_.back()->is_array() ? std::string() : key_);
    open_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    open_.pop_back();
    open_key_.pop_back();
    return true;
  }

  // Whether a list starting now sits at the byte-list path: every open container is an object
  // entered under the path's keys, and the list's own key is the path's last.
  bool at_byte_list_path() const {
    if (byte_list_path_.empty() || open_.size() != byte_list_path_.size()) return false;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (!open_[i]->is_object()) return false;
      if (i > 0 && open_key_[i] != byte_list_path_[i - 1]) return false;
    }
    return key_ == byte_list_path_.back();
  }

  // Turns the bytes gathered so far back into an open list of numbers.
  void spill_bytes() {
    if (!bytes_) return;
    Json list = Json::array();
    list.template get_ref<typename Json::array_t&>().reserve(bytes_->size());
    for (std::uint8_t b : *bytes_) list.push_back(static_cast<number_unsigned_t>(b));
    bytes_.reset();
    open_key_.push_back(key_);
    open_.push_back(place(std::move(list)));
  }

  bool refuse_duplicates_;
  std::span<const std::string_view> byte_list_path_;
  std::vector<Json*> open_;
  // The key each open container was entered under ("" for the root and list items).
  std::vector<std::string> open_key_;
  std::string key_;
  std::optional<std::vector<std::uint8_t>> bytes_;
};

template <class Json>
Result<Json> build_dom(std::string_view text, bool refuse_duplicates,
                       std::span<const std::string_view> byte_list_path = {}) {
  DomBuilder<Json> builder(refuse_duplicates, byte_list_path);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return json_error(fmt::format("invalid JSON: {}", e.what()));
  }
  if (builder.error) return *std::move(builder.error);
  if (!parsed) return json_error("invalid JSON");
  return std::move(builder.root);
}

// The field's value (possibly null), or nullptr when absent.
Result<const json*> field(const json& object, std::string_view key) {
  if (!object.is_object()) {
    return json_error(fmt::format("invalid type: expected an object, found {}", object.type_name()));
  }
  auto it = object.find(key);
  if (it == object.end()) return static_cast<const json*>(nullptr);
  return &*it;
}

// For the optional readers: absent and null both mean none.
Result<const json*> present_field(const json& object, std::string_view key) {
  const json* value = TV_TRY(field(object, key));
  if (value != nullptr && value->is_null()) return static_cast<const json*>(nullptr);
  return value;
}

AppError invalid_type(std::string_view key, std::string_view expected, const json& found) {
  return json_error(fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected,
                                found.type_name()));
}

// A required field must be there and must not be null; the optional reader then checks its type.
Result<void> require(const json& object, std::string_view key, std::string_view expected) {
  const json* value = TV_TRY(field(object, key));
  if (value == nullptr) return json_error(fmt::format("missing field `{}`", key));
  if (value->is_null()) return invalid_type(key, expected, *value);
  return ok();
}

Result<std::optional<std::int64_t>> as_int(std::string_view key, const json* value) {
  if (value == nullptr) return std::optional<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_type(key, "a 64-bit integer", *value);
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(n));
  }
  if (value->is_number_integer()) return std::optional<std::int64_t>(value->get<std::int64_t>());
  return invalid_type(key, "an integer", *value);
}

}  // namespace

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<nlohmann::json> parse_json_strict(std::string_view text) { return build_dom<json>(text, true); }

Result<nlohmann::json> parse_json_strict(std::string_view text, std::span<const std::string_view> byte_list_path) {
  return build_dom<json>(text, true, byte_list_path);
}

Result<nlohmann::json> parse_json_lenient(std::string_view text) { return build_dom<json>(text, false); }

Result<nlohmann::ordered_json> parse_ordered_json_lenient(std::string_view text) {
  return build_dom<nlohmann::ordered_json>(text, false);
}

Result<std::optional<std::string>> optional_string(const json& object, std::string_view key) {
  const json* value = TV_TRY(present_field(object, key));
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return invalid_type(key, "a string", *value);
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::string> required_string(const json& object, std::string_view key) {
  TV_TRY(require(object, key, "a string"));
  return *TV_TRY(optional_string(object, key));
}

Result<std::optional<std::int64_t>> optional_int(const json& object, std::string_view key) {
  const json* value = TV_TRY(present_field(object, key));
  return as_int(key, value);
}

Result<std::int64_t> required_int(const json& object, std::string_view key) {
  TV_TRY(require(object, key, "an integer"));
  return *TV_TRY(optional_int(object, key));
}

Result<std::optional<bool>> optional_bool(const json& object, std::string_view key) {
  const json* value = TV_TRY(present_field(object, key));
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) return invalid_type(key, "a boolean", *value);
  return std::optional<bool>(value->get<bool>());
}

Result<bool> required_bool(const json& object, std::string_view key) {
  TV_TRY(require(object, key, "a boolean"));
  return *TV_TRY(optional_bool(object, key));
}

}  // namespace tavrin::core

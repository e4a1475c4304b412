// Test-only: a streaming channel whose messages are recorded as JSON texts, and the texts of the
// events the tests expect. Included only by *_test.cc files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/stream.h"
#include "core/json.h"
#include "ipc/fakes.h"

namespace tavrin::assistant::testing {

inline std::string text_of(const AiStreamEvent& event) { return core::dump_json(nlohmann::ordered_json(event)); }

// The message as the page names it in a request (`message` of ai_ask and ai_translate,
// `contextMessage` of ai_chat).
inline nlohmann::json request_message(const store::MessageIdentity& identity) {
  return {{"messageId", identity.message_id},
          {"folderId", identity.folder_id},
          {"uidValidity", identity.uidvalidity ? nlohmann::json(*identity.uidvalidity) : nlohmann::json(nullptr)},
          {"uid", identity.uid}};
}
inline std::string delta(const std::string& text) { return text_of(StreamDelta{text}); }
inline std::string progress(std::uint64_t current, std::uint64_t total) {
  return text_of(StreamProgress{current, total});
}

// A channel whose messages are recorded as JSON texts.
struct RecordedChannel {
  std::shared_ptr<ipc::RecordingChannelTransport> transport = std::make_shared<ipc::RecordingChannelTransport>();
  ipc::ChannelPtr channel = std::make_shared<ipc::Channel>(transport);

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& frame : transport->frames()) {
      if (!frame.end) out.push_back(core::dump_json(frame.message));
    }
    return out;
  }
  bool ended() const { return transport->ended(); }
  // Waits for the end marker (a task that never ends fails the test here).
  void wait_for_end() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ended()) << "the task never ended its channel";
  }
};


}  // namespace tavrin::assistant::testing

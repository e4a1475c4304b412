// A scripted IMAP server for what a real server cannot be made to do (refused STARTTLS, a silent
// greeting, "authenticated but not connected", injected plaintext, slow sign-ins, endless lines,
// floods of responses).
// It listens on 127.0.0.1 (an ephemeral port, or a fixed one such as 143 under the "port143"
// lock) and plays one transcript per accepted connection, in order, on a thread of its own.
//
// Transcript lines:
//   S: <text>      send text + CRLF; "$tag" becomes the tag of the last command, "$tag<n>" that of the
//                  n-th command of the connection (from 1), "\r\n" a line end
//   C: <command>   expect a command line; its tag is taken from what the client sent, the rest
//                  must equal <command> ("C: *" accepts any command)
//   C+ <text>      expect a line as it stands (literal data, SASL responses, DONE)
//   TLS            start TLS as the server (test CA certificate) on this connection
//   SLEEP <ms>     pause
//   FLOOD <n> <text>  send text, then n bytes without a line end (fewer when the client closes)
//   REPEAT <n> <k> <text>  n times (0: until the client closes): send text, with "$i" the number
//                  of the round (from 1), "$tag" and "\r\n" as in S:, but no line end of its own;
//                  then k bytes 'x' (a literal's data)
//   CLOSE          close the connection now
//   EOF            expect the client to close the connection (up to the read limit)
// A transcript that runs out waits for the client to close (up to the read limit). A mismatch is
// recorded in problems() and closes that connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

struct ImapPeerOptions {
  std::uint16_t port = 0;  // 0: ephemeral
  bool implicit_tls = false;  // every connection starts with a TLS handshake
  // How long the peer waits for the client's next line (or its TLS handshake). A loaded machine can
  // take seconds to schedule a client, so it is generous; the peer's destructor ends any wait.
  std::chrono::milliseconds read_limit{30'000};
};

class ImapPeer {
 public:
  explicit ImapPeer(std::vector<std::string> transcripts, ImapPeerOptions options = {});
  ~ImapPeer();  // stops listening, ends connections and joins
  ImapPeer(const ImapPeer&) = delete;
  ImapPeer& operator=(const ImapPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits until every transcript has been played (or `limit` passes); returns whether they were.
  bool wait_done(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<std::string> problems() const;
  // Lines received from the client on connection `index` (0-based), tags included.
  std::vector<std::string> received(std::size_t index) const;
  int connections() const { return accepted_.load(); }

  // Splits a multi-line transcript ("S: …\nC: …") into lines.
  static std::string script(std::initializer_list<std::string_view> lines);
  // Bytes that end with a line end (a literal's data) as the text of one "S: " line: each line end
  // inside is written "\r\n", and the last is the one the peer ends the line with.
  static std::string line_text(std::string_view bytes);

 private:
  void run();
  void play(int fd, std::size_t index);

  std::vector<std::string> transcripts_;
  ImapPeerOptions options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;

  mutable std::mutex mutex_;
  std::vector<std::string> problems_;               // guarded by mutex_
  std::vector<std::vector<std::string>> received_;  // guarded by mutex_
  std::vector<int> open_fds_;                       // guarded by mutex_
};

}  // namespace tavrin::testing

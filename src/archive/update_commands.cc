/*
 * Serves four commands that report the update state and take a release from check through download
 * to install; each refuses a window other than the main one. The last three share the pending
 * release in `ctx.update`: a check replaces it, a download adds the installer bytes once their
 * signature verifies, and an install writes those bytes to a temporary file, starts it and quits
 * the program. They hold the same mutex for their whole work, network transfer included, so they
 * run one at a time. Each reads the policy afresh, and a release found under another policy has to
 * be checked for again.
 */
#include "archive/update_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>

#include "archive/policy.h"
#include "net/http.h"
#include "store/managed_updates.h"

// The built-in portal and the key that signs its installers (build settings TAVRIN_UPDATE_PORTAL and
// TAVRIN_UPDATE_PUBLIC_KEY override them). The default key has no private half anywhere: until a
// build supplies the real key, no installer verifies and every download ends in update_signature.
#ifndef TAVRIN_UPDATE_PORTAL
#define TAVRIN_UPDATE_PORTAL "https://updates.tavrin.app/tavrin-updates"
#endif
#ifndef TAVRIN_UPDATE_PUBLIC_KEY
#define TAVRIN_UPDATE_PUBLIC_KEY                                                                  \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzRDNEU4QTRGNEExMzEyNwpSV1FuTWFIMHBPakVk" \
  "TWMwaTFKeHY2cVM0SittczVBOVJLRnBzU1cwNnBTUXc5OHlkV0dFY0gzaw=="
#endif

namespace tavrin::archive {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

struct UpdateStatus {
  bool configured = false;
  std::string current_version;
};
void to_json(ordered_json& j, const UpdateStatus& s) {
  j = ordered_json{{"configured", s.configured}, {"currentVersion", s.current_version}};
}

struct ReleaseInfo {
  std::string version;
  std::optional<std::string> notes;
};
// `notes` is written even when there are none, as null, so the key is present in every answer.
void to_json(ordered_json& j, const ReleaseInfo& r) {
  j = ordered_json{{"version", r.version}, {"notes", r.notes ? ordered_json(*r.notes) : ordered_json(nullptr)}};
}

ordered_json started_event(std::optional<std::uint64_t> length) {
  return {{"event", "Started"},
          {"data", {{"contentLength", length ? ordered_json(*length) : ordered_json(nullptr)}}}};
}
ordered_json progress_event(std::size_t chunk) {
  return {{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}};
}
ordered_json finished_event() { return {{"event", "Finished"}}; }

core::Result<void> ensure_main_window(const ipc::CommandContext& ctx) {
  if (ctx.window != "main") return std::unexpected(update_error("update_window"));
  return core::ok();
}

// A window list the shell cannot give counts as a composer that may be open.
core::Result<void> ensure_no_compose_windows(ipc::CommandContext& ctx) {
  auto labels = ctx.windows.window_labels();
  if (!labels) return std::unexpected(update_error("update_compose_open"));
  for (const auto& label : *labels) {
    if (label.starts_with("compose-")) return std::unexpected(update_error("update_compose_open"));
  }
  return core::ok();
}

// The whole header value must be a decimal number that fits 64 bits: "1024" gives 1024, while
// "1024x", an empty value or an overflow gives nothing. Without a length the early size check is
// skipped, and only the count of arriving bytes enforces the limit.
std::optional<std::uint64_t> content_length(const net::HttpResponse& head) {
  auto text = head.header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// One GET to the portal, the body handed over chunk by chunk. Outcomes besides the transport's:
// a non-2xx status stops the transfer (update_network), and so does a body over `limit`, by its
// Content-Length or as it arrives (update_release). `on_head` and `on_chunk` may be empty.
struct PortalGet {
  const UpdateServices& services;
  // Bounds the transfer as a whole, unlike the connect timeout, which comes from the services.
  std::chrono::milliseconds total;
  // Inclusive: a body of exactly this many bytes is accepted.
  std::size_t limit;
  std::function<void(const net::HttpResponse&)> on_head;
  std::function<void(std::string_view)> on_chunk;

  core::Result<std::pair<long, std::string>> run(const std::string& url) const {
    // The portal is reached over https only.
    if (!url.starts_with("https://")) return std::unexpected(update_error("update_network"));
    net::HttpClientOptions options;
    options.timeouts.connect = services.connect_timeout;
    options.extra_trust_anchor = services.extra_trust_anchor;
    // The client's own cap is lifted so that `limit` alone decides, and an oversized body is told
    // apart from a transport failure.
    options.max_body_bytes = std::numeric_limits<std::size_t>::max();
    net::HttpClient client(std::move(options));

    net::HttpRequest request;
    request.url = url;
    request.timeouts = net::HttpTimeouts{.connect = services.connect_timeout, .total = total, .idle = {}};
    // Stays 0 until a response head arrives, which is how the checks after the transfer tell a
    // refused status from no answer.
    long status = 0;
    bool too_large = false;
    std::string body;
    net::HttpStreamHandlers handlers;
    handlers.on_head = [&](const net::HttpResponse& head) {
      status = head.status;
      // Called before the status is judged, so the caller also sees the head of an answer that is
      // then refused.
      if (on_head) on_head(head);
      if (!is_success(status)) return false;
      if (auto length = content_length(head); length && *length > limit) {
        too_large = true;
        return false;
      }
      return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
      // Tested before appending, so `body` never grows past the limit: with a limit of 100 and 90
      // bytes held, a chunk of 10 is taken and one of 11 stops the transfer. The refused chunk is
      // not reported to `on_chunk`.
      if (body.size() + chunk.size() > limit) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      if (on_chunk) on_chunk(chunk);
      return true;
    };
    auto sent = client.stream(request, handlers);
    // The handlers' own reasons for stopping are looked at before the transport's result, because
    // a stop they asked for must keep its specific error. A refused status returns from the head
    // handler before any size check, so the two reasons cannot both be set by it.
    if (status != 0 && !is_success(status)) return std::unexpected(update_error("update_network"));
    if (too_large) return std::unexpected(update_error("update_release"));
    if (!sent) return std::unexpected(update_error("update_network"));
    return std::pair{status, std::move(body)};
  }
};

// The pending release, when it was found under the policy in force now.
core::Result<std::shared_ptr<PendingUpdate>> current_release(const ipc::CommandContext& ctx,
                                                             const UpdatePolicy& policy) {
  // The shared pointer is copied, so the caller's release stays alive independently of the
  // context. The policy comparison keeps a release found under one policy from being downloaded or
  // installed after the policy changed.
  auto pending = ctx.update.pending;
  if (!pending || !pending->policy.same_policy(policy)) return std::unexpected(update_error("update_release"));
  return pending;
}

// Takes no lock, so it answers even while a download holds the mutex. An absent policy is not an
// error here; it is reported as `configured` false.
core::Result<UpdateStatus> update_status(ipc::CommandContext& ctx, const UpdateServices& s) {
  TV_TRY(ensure_main_window(ctx));
  auto policy = TV_TRY(load_update_policy(s.policy));
  return UpdateStatus{policy.has_value(), s.app_version};
}

core::Result<std::optional<ReleaseInfo>> update_check(ipc::CommandContext& ctx, const UpdateServices& s) {
  TV_TRY(ensure_main_window(ctx));
  auto policy = TV_TRY(require_update_portal(s.policy));
  std::lock_guard lock(ctx.update.mutex);
  PortalGet get{s, s.check_timeout, kMaxManifestBytes, {}, {}};
  // The file name is appended as is, so the portal text must already end in a slash.
  auto answer = TV_TRY(get.run(policy.portal + "latest.json"));
  std::optional<PendingUpdate> release;
  // Status 204 means the portal offers nothing, and its body is not parsed.
  if (answer.first != 204) {
    release = TV_TRY(check_release(answer.second, s.app_version, policy));
  }
  // Reached only when the check succeeded: a failed one leaves the earlier release in place. A
  // successful one replaces it along with any downloaded bytes, or clears it when nothing is
  // offered, so an install then needs a new download.
  ctx.update.pending = release ? std::make_shared<PendingUpdate>(std::move(*release)) : nullptr;
  if (!ctx.update.pending) return std::optional<ReleaseInfo>();
  return std::optional<ReleaseInfo>(ReleaseInfo{ctx.update.pending->version, ctx.update.pending->notes});
}

core::Result<void> update_download(ipc::CommandContext& ctx, const UpdateServices& s, ipc::ChannelPtr channel) {
  // The stream is over when the command ends, whatever its outcome.
  struct EndChannel {
    // Declared ahead of every early return so that each of them ends the channel, and ahead of the
    // lock so that the mutex is released first.
    ipc::ChannelPtr& channel;
    ~EndChannel() { channel->end(); }
  } end_channel{channel};

  TV_TRY(ensure_main_window(ctx));
  std::lock_guard lock(ctx.update.mutex);
  auto policy = TV_TRY(require_update_portal(s.policy));
  auto pending = TV_TRY(current_release(ctx, policy));
  // Bytes are stored only after verification, so a repeated download succeeds at once, with no
  // events before the channel ends.
  if (pending->bytes) return core::ok();

  PortalGet get{s, s.download_timeout, s.max_installer_bytes,
                [&](const net::HttpResponse& head) { channel->send(started_event(content_length(head))); },
                [&](std::string_view chunk) { channel->send(progress_event(chunk.size())); }};
  auto answer = TV_TRY(get.run(pending->artifact_url));

  auto key = parse_minisign_public_key(pending->policy.public_key_text);
  if (!key) return std::unexpected(update_error("update_policy"));
  // The signature covers the complete body, so it can be checked only after the last chunk. On a
  // mismatch the body is dropped and the release stays pending without bytes; the caller may have
  // seen all the progress events but gets no Finished.
  if (!verify_minisign(*key, pending->signature, answer.second)) {
    return std::unexpected(update_error("update_signature"));
  }
  channel->send(finished_event());
  pending->bytes = std::move(answer.second);
  return core::ok();
}

// `write` may take only part of the data: if it takes 4 of 10 bytes, the next round offers the
// remaining 6. An interrupted call consumed nothing and is repeated. The descriptor stays the
// caller's to close.
core::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::AppError::from_errno(errno, "cannot write the installer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::ok();
}

core::Result<void> update_install(ipc::CommandContext& ctx, const UpdateServices& s) {
  TV_TRY(ensure_main_window(ctx));
  TV_TRY(ensure_no_compose_windows(ctx));
  std::lock_guard lock(ctx.update.mutex);
  auto policy = TV_TRY(require_update_portal(s.policy));
  auto pending = TV_TRY(current_release(ctx, policy));
  if (!pending->bytes) return std::unexpected(update_error("update_release"));

  std::string path_text = (s.temp_dir / "tavrin-updater-XXXXXX").string();
  // Fills in the X characters within `path_text` itself, so `path` must be built after this call.
  int fd = ::mkstemp(path_text.data());
  if (fd < 0) return std::unexpected(core::AppError::from_errno(errno, "cannot create the installer file"));
  const fs::path path(path_text);
  // Deletes the file unless the installer was started.
  struct Discard {
    // Refers to the local `path`, which is declared earlier and therefore outlives this guard.
    const fs::path& path;
    bool keep = false;
    ~Discard() {
      std::error_code ec;
      if (!keep) fs::remove(path, ec);
    }
  } discard{path};

  auto written = write_all(fd, *pending->bytes);
  // `mkstemp` creates the file without execute permission; the owner needs it before the installer
  // can be started.
  if (written && ::fchmod(fd, 0700) != 0) {
    written = std::unexpected(core::AppError::from_errno(errno, "cannot write the installer"));
  }
  // Closes on failure too, so the descriptor does not leak, but keeps the first error. It must
  // come before the start, since Linux refuses to execute a file that is still open for writing.
  if (::close(fd) != 0 && written) {
    written = std::unexpected(core::AppError::from_errno(errno, "cannot write the installer"));
  }
  TV_TRY(std::move(written));
  // Asked again because a composer may have opened while this command waited for the mutex or
  // wrote the file, and quitting would close it.
  TV_TRY(ensure_no_compose_windows(ctx));
  TV_TRY(s.starter->start(path, {"/P", "/UPDATE", "/R"}));
  // Set only after a successful start: from here the running installer needs its file, while every
  // earlier return deletes it.
  discard.keep = true;
  ctx.windows.exit_app(0);
  return core::ok();
}

}  // namespace

UpdateServices default_update_services() {
  UpdateServices s;
  s.policy.exe_dir = store::executable_dir();
  s.policy.policy_root = machine_policy_root();
  s.policy.default_portal = TAVRIN_UPDATE_PORTAL;
  s.policy.default_public_key = TAVRIN_UPDATE_PUBLIC_KEY;
  std::error_code ec;
  s.temp_dir = fs::temp_directory_path(ec);
  // The overload with an error code does not throw, so a failed lookup is replaced by a fixed
  // folder.
  if (ec) s.temp_dir = "/tmp";
  s.starter = &platform::system_program_starter();
  return s;
}

void add_update_commands(ipc::CommandTable& table) {
  add_update_commands(table, std::make_shared<const UpdateServices>(default_update_services()));
}

// Each handler holds its own share of the services, which keeps them alive as long as the table
// can call it. The three commands that may wait on the mutex are pooled; only the status query
// runs in place.
void add_update_commands(ipc::CommandTable& table, std::shared_ptr<const UpdateServices> services) {
  table.add("tavrin_update_status", ipc::Placement::InPlace,
            [services](ipc::CommandContext& ctx) { return update_status(ctx, *services); });
  table.add("tavrin_update_check", ipc::Placement::Pooled,
            [services](ipc::CommandContext& ctx) { return update_check(ctx, *services); });
  table.add("tavrin_update_download", ipc::Placement::Pooled, {"onEvent"},
            [services](ipc::CommandContext& ctx, ipc::ChannelPtr channel) {
              return update_download(ctx, *services, std::move(channel));
            });
  table.add("tavrin_update_install", ipc::Placement::Pooled,
            [services](ipc::CommandContext& ctx) { return update_install(ctx, *services); });
}

}  // namespace tavrin::archive

/*
 * Runs one request to the entry relay dispatcher on a worker thread per call, trying up to three
 * proxy sources in stage order until one yields a decoded reply. sendRequest0x02 reads nothing
 * itself: the worker reads the account inputs from Common, then Run builds the request, picks a
 * proxy per stage and posts to it through performTransfer. Each worker shares two flags with the
 * service: cancelled, set by the handle, cancelAll or the destructor, and finished, set once the
 * completion has run. Jobs whose finished flag is set are joined on the next send, and every job
 * left is joined by the destructor.
 */
#include "core/dispatcher/entry_relay_dispatcher_service_via_proxy.hpp"

#include <condition_variable>

#include "core/dispatcher/proxy_list_page.hpp"
#include "core/records/log_line.hpp"
#include "core/settings/common.hpp"
#include "core/settings/settings_keys.hpp"

namespace velun {
namespace {

namespace key = settings_key;

// Stages run from 0 to this value, so there are three: the custom proxy, then the first page, then
// the second.
constexpr int LAST_STAGE = 2;

// Calls the completion exactly once: a path that forgets to complete still reports,
// as a cancelled request, when the run ends.
class OnceCompletion {
 public:
  explicit OnceCompletion(EntryRelayDispatcherServiceViaProxy::Completion completion)
      : completion_(std::move(completion)) {}
  ~OnceCompletion() {
    if (completion_) complete(std::nullopt, std::error_code(DispatcherErrc::cancelled));
  }
  OnceCompletion(const OnceCompletion&) = delete;
  OnceCompletion& operator=(const OnceCompletion&) = delete;

  // std::exchange empties the member before the call, so a second complete, or the destructor
  // afterwards, finds nothing to call.
  void complete(std::optional<Reply0x02Data> reply, std::optional<DispatcherError> error) {
    auto completion = std::exchange(completion_, nullptr);
    if (completion) completion(std::move(reply), std::move(error));
  }

 private:
  EntryRelayDispatcherServiceViaProxy::Completion completion_;
};

// Each settings read can fail, and the first failure returns its error before any input is filled
// in. A missing iOS user id becomes an empty string, while the other values must be present.
// viaVPN is a snapshot of serverStatus taken when the worker starts.
Result<RequestInputs> readInputs(Common& common, std::int32_t verificationCode, std::string newPassword,
                                 Request0x02Command command) {
  RequestInputs inputs;
  auto username = common.username();
  if (!username) return username.error();
  auto password = common.password();
  if (!password) return password.error();
  auto version = Common::appVersionCode();
  if (!version) return version.error();
  auto iosUserId = common.text(key::IOS_USER_ID);
  if (!iosUserId) return iosUserId.error();
  auto countryCode = common.text(key::CLIENT_COUNTRY_CODE);
  if (!countryCode) return countryCode.error();
  inputs.username = std::move(*username);
  inputs.password = std::move(*password);
  inputs.appVersionCode = std::move(*version);
  inputs.iosUserId = iosUserId->value_or("");
  inputs.countryCode = std::move(*countryCode);
  inputs.newPassword = std::move(newPassword);
  inputs.verificationCode = verificationCode;
  inputs.viaVPN = common.serverStatus.load() == VpnStatus::connected;
  inputs.command = command;
  return inputs;
}

}  // namespace

// One request, run to its end on its worker thread.
class EntryRelayDispatcherServiceViaProxy::Run {
 public:
  // The options are copied, so the run keeps its own values. cancelled is the same flag the
  // caller's handle sets.
  Run(std::shared_ptr<Common> common, const DispatcherServiceOptions& options, std::shared_ptr<std::atomic<bool>> cancelled,
      bool storeReply)
      : common_(std::move(common)), options_(options), cancelled_(std::move(cancelled)), storeReply_(storeReply) {}

  // With stage 0 giving no proxy, stage 1 failing with error E and stage 2 giving an empty proxy,
  // the loop ends with lastError = E, and the completion gets the default reply with E.
  void operator()(RequestInputs inputs, OnceCompletion& completion) {
    const Request request = buildRequest0x02(inputs);
    std::optional<DispatcherError> lastError;
    for (int stage = 0; stage <= LAST_STAGE; ++stage) {
      // Checked before every stage, so a cancel stops the run no later than the end of the current
      // exchange.
      if (cancelled_->load()) return completion.complete(std::nullopt, std::error_code(DispatcherErrc::cancelled));
      const std::optional<DispatcherProxy> proxy = proxyForStage(stage);
      // A stage with no proxy records no error, so it does not hide an error from an earlier
      // stage.
      if (!proxy) continue;
      ExchangeResult result = sendThroughProxy(*proxy, request);
      if (result.reply) return completion.complete(std::move(result.reply), std::nullopt);
      // Later errors overwrite earlier ones, so the completion reports the last stage that failed.
      if (result.error) lastError = std::move(result.error);
    }
    if (cancelled_->load()) return completion.complete(std::nullopt, std::error_code(DispatcherErrc::cancelled));
    // Noted only when no stage recorded any error, such as when every stage lacked a proxy.
    completion.complete(Reply0x02Data{}, lastError ? std::move(lastError)
                                                   : DispatcherError(std::error_code(DispatcherErrc::noUsableProxy)));
  }

 private:
  // Stage 1 uses the "proxyurl" key with the first built-in text, and stage 2 uses "proxyurl2"
  // with the second.
  std::optional<DispatcherProxy> proxyForStage(int stage) {
    if (stage == 0) return customProxy();
    return proxyFromPage(stage == 1 ? key::PROXY_URL : key::PROXY_URL_2,
                         stage == 1 ? options_.builtInProxyUrl : options_.builtInProxyUrl2);
  }

  // If either settings read fails, the stage is skipped rather than failed.
  std::optional<DispatcherProxy> customProxy() {
    auto imported = common_->text(key::PROXY_IMPORTED);
    auto stored = common_->loadReply();
    if (!imported || !stored) return std::nullopt;
    return chooseCustomProxy(*imported, *stored);
  }

  // A failed key read skips the stage, while a key with no value falls back to the built-in
  // enciphered address. The address must decrypt and pass isPageUrl before anything is fetched.
  std::optional<DispatcherProxy> proxyFromPage(std::string_view urlKey, const std::string& builtIn) {
    auto stored = common_->text(urlKey);
    if (!stored) return std::nullopt;
    const std::optional<std::string> url = decryptText(stored->value_or(builtIn));
    if (!url || !isPageUrl(*url)) return std::nullopt;

    HttpTransferRequest get;
    get.url = *url;
    get.trust = PeerTrust::systemAndVelunCa;
    get.followRedirects = true;
    get.timeout = options_.pageTimeout;
    get.maxBodySize = options_.maxAnswerSize;
    const HttpTransferResult page = performTransfer(get, options_.transfer, *cancelled_);
    // Logged only when an HTTP status arrived along with the malformed answer.
    if (page.badServerResponse && page.status > 0) systemLogLine("badServerResponse when calling urlString : " + *url);
    // A failed fetch has no body and parses to an empty proxy, which sendThroughProxy turns into
    // neither a reply nor an error.
    return parseProxyListPage(page.body.value_or(""));
  }

  ExchangeResult sendThroughProxy(const DispatcherProxy& proxy, const Request& request) {
    // An empty host name ends this stage with neither a reply nor an error.
    if (proxy.hostname.empty()) return {};
    systemLogLine("Start to connect to entry relay dispatcher: " + proxy.hostname);
    // The host and cookie go into the URL and headers as they are: refuse anything
    // that could change the request's target or split a header.
    if (!isSafeHostname(proxy.hostname)) return {std::nullopt, std::error_code(DispatcherErrc::invalidHostname)};
    if (!isSafeHeaderValue(proxy.cookie)) return {std::nullopt, std::error_code(DispatcherErrc::invalidCookie)};

    HttpTransferRequest post;
    post.url = "https://" + proxy.hostname + ":" + std::to_string(options_.proxyPort) + std::string(GENERIC_REQUEST_PATH);
    post.post = true;
    post.body = request.encode();
    // The length in bytes: that is what the proxy reads, whatever the characters.
    post.headers = {"HOST: " + proxy.hostname, "Cookie: " + proxy.cookie,
                    "Content-length: " + std::to_string(post.body.size()), "Expect:", "Content-Type:"};
    // Unlike the page fetch, the proxy is trusted only through the Velun intermediate.
    post.trust = PeerTrust::velunCaOnly;
    post.timeout = options_.postTimeout;
    post.maxBodySize = options_.maxAnswerSize;
    printLine(describeRequestForLog(post.url, proxy, post.body.size(), request));

    HttpTransferResult answer = performTransfer(post, options_.transfer, *cancelled_);
    // A cancelled transfer is reported as cancellation and is not handed to judgeAnswer.
    if (answer.cancelled) return {std::nullopt, std::error_code(DispatcherErrc::cancelled)};
    ExchangeResult result = judgeAnswer({answer.error, answer.status, std::move(answer.body)});
    // The reply is stored only when the caller asked for it and its code is success. Storing
    // happens here, before Run completes, so the completion sees the saved state.
    if (result.reply && storeReply_ && result.reply->replyCode == ReplyCode::REPLY_CODE_SUCCESS) store(*result.reply);
    return result;
  }

  void store(const Reply0x02Data& reply) {
    // If saving fails, the import is kept, so a later stage 0 can still use it.
    if (const std::error_code error = common_->saveReply(reply)) {
      systemLogLine("saveReply failed: " + error.message());
      return;
    }
    // The dispatcher's assignment replaces the user's import.
    if (reply.customProxy) {
      if (const std::error_code error = common_->remove(key::PROXY_IMPORTED)) {
        systemLogLine("removing proxyImported failed: " + error.message());
      }
    }
  }

  std::shared_ptr<Common> common_;
  DispatcherServiceOptions options_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  bool storeReply_;
};

// Transfers are set up once per process here, and performTransfer does the same as a fallback.
EntryRelayDispatcherServiceViaProxy::EntryRelayDispatcherServiceViaProxy(std::shared_ptr<Common> common,
                                                                         DispatcherServiceOptions options)
    : common_(std::move(common)), options_(std::move(options)) {
  // Before any worker thread exists.
  initHttpTransfers();
}

// The list is taken under the lock, but the threads are joined outside it. A completion still
// running, for example one that calls cancelAll, can then take jobsMutex_ without deadlocking
// against the join.
EntryRelayDispatcherServiceViaProxy::~EntryRelayDispatcherServiceViaProxy() {
  std::list<Job> jobs;
  {
    const std::lock_guard lock(jobsMutex_);
    jobs.swap(jobs_);
  }
  for (Job& job : jobs) job.cancelled->store(true);
  for (Job& job : jobs) job.thread.join();
}

// This only raises the flags. The threads stay in jobs_ until a later send reaps them or the
// service is destroyed.
void EntryRelayDispatcherServiceViaProxy::cancelAll() {
  const std::lock_guard lock(jobsMutex_);
  for (Job& job : jobs_) job.cancelled->store(true);
}

// Finished jobs are moved out under the lock and joined after it is released. finished is set only
// after the completion has returned, so each of these joins waits at most for the thread to exit.
void EntryRelayDispatcherServiceViaProxy::reapFinishedJobs() {
  std::list<Job> finished;
  {
    const std::lock_guard lock(jobsMutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto next = std::next(it);
      if (it->finished->load()) finished.splice(finished.end(), jobs_, it);
      it = next;
    }
  }
  for (Job& job : finished) job.thread.join();
}

DispatcherRequestHandle EntryRelayDispatcherServiceViaProxy::sendRequest0x02(std::int32_t verificationCode,
                                                                             std::string newPassword,
                                                                             Request0x02Command command,
                                                                             bool storeReply, Completion completion) {
  // Reaping on every send keeps jobs_ limited to unfinished jobs plus those finished since the
  // last send.
  reapFinishedJobs();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The lambda copies common_ and options_, so the worker never touches the service's own members.
  auto work = [common = common_, options = options_, cancelled, finished, verificationCode,
               newPassword = std::move(newPassword), command, storeReply,
               completion = std::move(completion)]() mutable {
    {
      // The inner scope destroys OnceCompletion, and with it any fallback cancelled completion,
      // before finished is set. A job is therefore never reaped while its completion is still
      // pending.
      OnceCompletion once(std::move(completion));
      Result<RequestInputs> inputs = readInputs(*common, verificationCode, std::move(newPassword), command);
      if (!inputs) {
        systemLogLine("send request0x02 throw errors" + inputs.error().message());
        once.complete(std::nullopt, inputs.error());
      } else {
        Run(common, options, cancelled, storeReply)(std::move(*inputs), once);
      }
    }
    finished->store(true);
  };
  const std::lock_guard lock(jobsMutex_);
  jobs_.push_back(Job{std::thread(std::move(work)), cancelled, finished});
  // The handle shares the job's cancelled flag, so cancelling through it affects only this
  // request.
  return DispatcherRequestHandle(cancelled);
}

DispatcherOutcome EntryRelayDispatcherServiceViaProxy::sendRequest0x02AndWait(std::int32_t verificationCode,
                                                                              std::string newPassword,
                                                                              Request0x02Command command,
                                                                              bool storeReply,
                                                                              std::chrono::milliseconds limit) {
  // The shared_ptr keeps this state alive for a completion that arrives after a time-out has
  // already returned.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<DispatcherOutcome> outcome;
  };
  auto shared = std::make_shared<Shared>();
  const DispatcherRequestHandle handle = sendRequest0x02(
      verificationCode, std::move(newPassword), command, storeReply,
      [shared](std::optional<Reply0x02Data> reply, std::optional<DispatcherError> error) {
        const std::lock_guard lock(shared->mutex);
        shared->outcome = DispatcherOutcome{std::move(reply), std::move(error)};
        shared->done.notify_all();
      });
  std::unique_lock lock(shared->mutex);
  // The predicate covers a completion that arrived before the wait began, as well as spurious
  // wake-ups.
  if (!shared->done.wait_for(lock, limit, [&] { return shared->outcome.has_value(); })) {
    // The worker keeps running until it notices the flag. Its late completion writes into shared,
    // which nobody reads any more.
    handle.cancel();
    return DispatcherOutcome{std::nullopt, std::error_code(DispatcherErrc::timedOut)};
  }
  return std::move(*shared->outcome);
}

}  // namespace velun

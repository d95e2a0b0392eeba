/*
 * Performs one blocking HTTP exchange with libcurl for the dispatcher code, and reports failures
 * in the result rather than by throwing. TransferState ties each exchange to the callbacks that
 * libcurl calls during perform: the body collector with its size limit, the cancel poll, the
 * socket marker and the TLS context hook. The request picks the trust mode, and the process-wide
 * settings add name overrides and an optional socket mark. All curl options are set in a single
 * chain, and any failure there ends the call before any network activity.
 */
#include "core/dispatcher/http_transfer.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "core/trust/certificate_utils.hpp"

namespace velun {
namespace {

// These deleters let unique_ptr free the easy handle and the header and resolve lists on every
// return path.
struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

// One instance per exchange, living on performTransfer's stack for the whole perform. Each
// callback gets it through its user pointer.
struct TransferState {
  const HttpTransferRequest* request = nullptr;
  const HttpTransferSettings* settings = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  std::string body;
  bool tooLarge = false;
};

// With maxBodySize 1048576 (1 << 20), 1048000 bytes collected and a 1000-byte chunk arriving, the
// total 1049000 exceeds the limit. The chunk is then dropped and tooLarge is set.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const std::size_t length = size * count;
  if (state->body.size() + length > state->request->maxBodySize) {
    state->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  state->body.append(data, length);
  return length;
}

// Any nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which performTransfer
// reports as cancelled.
int checkCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* state = static_cast<TransferState*>(user);
  return state->cancelled->load() ? 1 : 0;
}

// Applied to every socket curl opens. Without a configured mark, sockets are left as they are.
int markSocket(void* user, curl_socket_t socket, curlsocktype) {
  const auto* state = static_cast<TransferState*>(user);
  if (!state->settings->socketMark) return CURL_SOCKOPT_OK;
  const unsigned int mark = *state->settings->socketMark;
  // Without the mark the request could leave through the tunnel it is about: refuse.
  return ::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

CURLcode configureTrust(CURL*, void* sslContext, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  const auto* state = static_cast<TransferState*>(user);
  if (state->request->trust == PeerTrust::velunCaOnly) {
    // Replaces the store: the intermediate is the only anchor, host names unchecked.
    return CertificateUtils::configureTlsContext(ctx) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  }
  // This adds the Velun intermediate next to the default roots. PARTIAL_CHAIN lets that
  // intermediate act as an anchor even though it is not self-signed.
  if (const std::optional<Certificate> anchor = CertificateUtils::loadCaCertificate()) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), anchor->handle());
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  }
  return CURLE_OK;
}

template <class T>
bool set(CURL* handle, CURLoption option, T value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

}  // namespace

// std::call_once makes concurrent first calls run curl_global_init exactly once.
void initHttpTransfers() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpTransferResult performTransfer(const HttpTransferRequest& request, const HttpTransferSettings& settings,
                                   const std::atomic<bool>& cancelled) {
  initHttpTransfers();
  HttpTransferResult result;
  TransferState state{&request, &settings, &cancelled, {}, false};
  // A null handle from curl_easy_init is caught by the first test in configured.
  Easy easy(curl_easy_init());
  CURL* handle = easy.get();
  List headers;
  // curl_slist_append returns the head of the list. The old pointer is released before the new
  // head is owned, so the list is not freed while it is still in use. On failure, the list built
  // so far is still owned and gets freed.
  for (const std::string& header : request.headers) {
    curl_slist* extended = curl_slist_append(headers.get(), header.c_str());
    if (extended == nullptr) {
      result.error = "cannot build the request headers";
      return result;
    }
    static_cast<void>(headers.release());
    headers.reset(extended);
  }
  List resolve;
  for (const std::string& entry : settings.resolve) {
    curl_slist* extended = curl_slist_append(resolve.get(), entry.c_str());
    if (extended == nullptr) {
      result.error = "cannot build the resolve list";
      return result;
    }
    static_cast<void>(resolve.release());
    resolve.reset(extended);
  }

  // A plain https request without redirects is held to https. Requests that follow redirects allow
  // both schemes.
  const bool https = request.url.starts_with("https://");
  const char* protocols = request.followRedirects ? "http,https" : (https ? "https" : "http,https");
  // NOSIGNAL keeps curl's time-outs from using signals in a multi-threaded process. An empty
  // CURLOPT_PROXY turns off any proxy taken from the environment.
  const bool configured =
      handle != nullptr && set(handle, CURLOPT_URL, request.url.c_str()) && set(handle, CURLOPT_NOSIGNAL, 1L) &&
      set(handle, CURLOPT_PROXY, "") && set(handle, CURLOPT_PROTOCOLS_STR, protocols) &&
      set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())) &&
      set(handle, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L) && set(handle, CURLOPT_MAXREDIRS, 3L) &&
      set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(handle, CURLOPT_WRITEFUNCTION, collectBody) &&
      set(handle, CURLOPT_WRITEDATA, &state) && set(handle, CURLOPT_NOPROGRESS, 0L) &&
      set(handle, CURLOPT_XFERINFOFUNCTION, checkCancelled) && set(handle, CURLOPT_XFERINFODATA, &state) &&
      set(handle, CURLOPT_SOCKOPTFUNCTION, markSocket) && set(handle, CURLOPT_SOCKOPTDATA, &state) &&
      set(handle, CURLOPT_HTTPHEADER, headers.get()) && set(handle, CURLOPT_RESOLVE, resolve.get()) &&
      // Peer verification against our own anchors; host names are not checked.
      set(handle, CURLOPT_SSL_VERIFYPEER, 1L) && set(handle, CURLOPT_SSL_VERIFYHOST, 0L) &&
      set(handle, CURLOPT_SSL_CTX_FUNCTION, configureTrust) && set(handle, CURLOPT_SSL_CTX_DATA, &state) &&
      (request.trust == PeerTrust::systemAndVelunCa ||
       // Otherwise Debian's certificate directory and bundle would stay trusted as well.
       (set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
        set(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr)))) &&
      (!request.post || (set(handle, CURLOPT_POST, 1L) && set(handle, CURLOPT_POSTFIELDS, request.body.data()) &&
                         set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))));
  if (!configured) {
    result.error = "cannot set up the HTTP transfer";
    return result;
  }

  // The status is read even on failure, so a partial exchange still reports the HTTP code that
  // arrived, or 0 if none did.
  const CURLcode code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  if (code == CURLE_OK) {
    result.body = std::move(state.body);
    return result;
  }
  result.cancelled = code == CURLE_ABORTED_BY_CALLBACK;
  result.tooLarge = state.tooLarge;
  result.badServerResponse = code == CURLE_WEIRD_SERVER_REPLY;
  // A size overflow gives its own message, because curl itself would only report a write error.
  result.error = state.tooLarge ? "the answer is larger than allowed" : curl_easy_strerror(code);
  return result;
}

}  // namespace velun

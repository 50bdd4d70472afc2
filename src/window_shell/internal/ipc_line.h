// The command bridge's lines: the calls of one webview form a line, in the order WebKit hands
// them over. Their bodies are read one after another and decoded in that order (a small one
// where it arrives, when nothing of its line is ahead of it; the others on the bridge's own
// lanes), and the calls reach the handler in that order, so a page's calls keep their order
// however large their bodies. The main thread only reads pieces, decodes small bodies and
// dispatches decoded values; lines of other pages go on while one page's large body is read or
// decoded. A line whose emissions wait for a page that has too much outstanding reads no
// further body until they have gone (IpcLineGate). Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/glib_ptr.h"
#include "window_shell/access_policy.h"
#include "window_shell/invoke.h"
#include "window_shell/ipc_body.h"

namespace mirevo_web::window_shell {

struct AppCore;
class BodyReads;
struct IpcLineCall;

// A call the access policy admitted, as the scheme takes it from WebKit.
struct IpcCall {
  std::string command;
  Caller caller;
  std::vector<CommandGrant> grants;
  Resolver resolver;
  GObjectPtr<WebKitURISchemeRequest> request;  // until its body is read
  bool octet_stream = false;                   // sent as application/octet-stream
};

// The program's word on a caller that is not an embedded page, beyond the access policy.
bool remote_call_admitted(const AppCore& core, const Caller& caller);

class IpcLines : public std::enable_shared_from_this<IpcLines> {
 public:
  explicit IpcLines(std::weak_ptr<AppCore> core);
  IpcLines(const IpcLines&) = delete;
  IpcLines& operator=(const IpcLines&) = delete;
  ~IpcLines();

  // The call joins the line of its webview and goes as far as it can now.
  void add(IpcCall call);
  // None once the application has ended.
  std::shared_ptr<AppCore> core() const { return core_.lock(); }

 private:
  using Line = std::deque<std::shared_ptr<IpcLineCall>>;

  void advance(const std::string& label);
  void advance_line(const std::string& label);
  // The steps of advance_line, in order.
  Line* dispatch_decoded(const std::string& label);
  void start_decoding(const std::string& label, Line& line);
  void start_reading(const std::string& label, Line& line);

  void hand_over(const std::shared_ptr<AppCore>& core, const std::string& label, IpcLineCall& call);
  void body_read(const std::string& label, const std::shared_ptr<IpcLineCall>& call,
                 std::optional<WireBody> body);
  bool heads_line(const std::string& label, const IpcLineCall& call) const;
  std::shared_ptr<IpcLineGate> gate_for(const std::string& label);
  bool line_held(const std::string& label) const;

  std::weak_ptr<AppCore> core_;
  std::shared_ptr<IpcBodyBudget> budget_ = std::make_shared<IpcBodyBudget>();
  std::shared_ptr<BodyReads> reads_;
  std::map<std::string, Line> lines_;
  // A line moved on from within advance (a body read at once) is taken up by the advance
  // already running, so a long line never nests calls.
  bool advancing_ = false;
  std::set<std::string> advance_again_;
  // The gate of each page's line while a call or an emission refers to it.
  std::map<std::string, std::weak_ptr<IpcLineGate>> gates_;
};

}  // namespace mirevo_web::window_shell

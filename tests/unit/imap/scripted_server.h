#pragma once
// A scripted IMAP server that drives a session state machine directly, without a network: it
// answers each action the session asks for (connect, write, read) from its script.
#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "mail/imap/imap_session.h"

namespace kvt::mail::imap {

// One exchange: once the client has written `expect`, the server sends `reply`. A step with
// `silent` set answers nothing: the next read times out, as a server that stopped talking.
struct Step {
  std::string expect;
  std::string reply;
  bool silent = false;
};

class ScriptedServer {
 public:
  // Replies are handed to the session `chunk` bytes at a time.
  ScriptedServer(std::string greeting, std::vector<Step> steps, std::size_t chunk = 7)
      : pending_(std::move(greeting)), steps_(steps.begin(), steps.end()), chunk_(chunk) {}

  // Runs the session to its end, answering every action, and returns the session.
  template <class S>
  S& Run(S& session) {
    Event event = Event::Start(now_);
    while (true) {
      Action a = session.Step(event);
      switch (a.type) {
        case Action::Type::connect:
          event = Event::Connected(now_);
          break;
        case Action::Type::write:
          write(a.bytes);
          event = Event::Written(now_);
          break;
        case Action::Type::read:
          event = read();
          break;
        case Action::Type::start_tls:
          event = Event::Failed("no TLS here", now_);
          break;
        case Action::Type::finish:
          return session;
      }
    }
  }

  // Everything the client wrote, and whether it kept to the script.
  const std::string& Transcript() const { return transcript_; }
  bool FollowedScript() const { return !unexpected_ && steps_.empty(); }
  void CloseWhenDrained() { closed_after_ = true; }
  // The client's transport gives up after this many reads, as when the caller goes away.
  void CancelAfterReads(int reads) { cancel_after_ = reads; }
  // No read hands over bytes on both sides of this offset in the stream of server bytes.
  void CutAt(std::size_t offset) { cuts_.insert(offset); }

 private:
  void write(std::string_view bytes) {
    written_ += bytes;
    transcript_ += bytes;
    if (steps_.empty()) {
      unexpected_ = true;
      return;
    }
    if (written_ == steps_.front().expect) {
      silent_ = steps_.front().silent;
      pending_ += steps_.front().reply;
      steps_.pop_front();
      written_.clear();
    } else if (steps_.front().expect.rfind(written_, 0) != 0) {
      unexpected_ = true;
    }
  }

  Event read() {
    if (cancel_after_ >= 0 && reads_++ >= cancel_after_) return Event::Canceled(now_);
    if (unexpected_) return Event::Failed("unexpected bytes from the client", now_);
    if (pending_.empty()) {
      if (silent_ || !closed_after_) return Event::Timeout(now_);
      return Event::Failed("EOF", now_);
    }
    std::size_t n = std::min(chunk_, pending_.size());
    auto cut = cuts_.upper_bound(offset_);
    if (cut != cuts_.end()) n = std::min(n, *cut - offset_);
    delivered_ = pending_.substr(0, n);
    pending_.erase(0, n);
    offset_ += n;
    return Event::Received(delivered_, now_);
  }

  Clock::time_point now_{};
  std::string pending_;
  std::string delivered_;
  std::deque<Step> steps_;
  std::size_t chunk_;
  std::set<std::size_t> cuts_;
  std::size_t offset_ = 0;
  std::string written_;
  std::string transcript_;
  bool unexpected_ = false;
  bool silent_ = false;
  bool closed_after_ = false;
  int cancel_after_ = -1;
  int reads_ = 0;
};

inline Account testAccount(const std::string& user, const std::string& password) {
  return Account{"imap.example", 993, user, password};
}

inline Status RunTestConnection(ScriptedServer& s, const std::string& user,
                                const std::string& password) {
  auto session = Session::TestConnection(testAccount(user, password), Deadlines{});
  return s.Run(session).TakeStatus();
}

inline Result<EmailListResponse> RunFetchEmails(ScriptedServer& s, const std::string& user,
                                                const std::string& password, std::int64_t page,
                                                std::int64_t page_size) {
  auto session = Session::FetchEmails(testAccount(user, password), Deadlines{}, page, page_size);
  return s.Run(session).TakeEmailList();
}

inline Result<Email> RunFetchEmail(ScriptedServer& s, const std::string& user,
                                   const std::string& password, std::uint32_t number) {
  auto session = Session::FetchEmail(testAccount(user, password), Deadlines{}, number);
  return s.Run(session).TakeEmail();
}

inline Result<std::vector<Email>> RunSearchEmails(ScriptedServer& s, const std::string& user,
                                                  const std::string& password,
                                                  const std::string& query) {
  auto session = Session::SearchEmails(testAccount(user, password), Deadlines{}, query);
  return s.Run(session).TakeSearchResults();
}

}  // namespace kvt::mail::imap

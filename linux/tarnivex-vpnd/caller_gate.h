// Admission of the calls that ask polkit (Authorize, StartTunnel,
// StopTunnel): each bus caller (unique name) and each uid has at most one of
// them in its authorization at a time. A user who lets an authentication
// dialog wait for ever therefore holds one place, however many calls and
// connections they open, and a further call of theirs is refused at once
// instead of waiting in line ahead of other users' calls.
//
// An admitted call also learns when its caller has left the bus: its
// cancellation fires, which ends a pkcheck run for it or keeps one from
// starting. The gate needs no bus; the bus layer reports uids and
// departures.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cancellation.h"

namespace tarnivex::vpnd {

class CallerGate {
  struct Places;

 public:
  // One admitted call. Its places are given back by release() or at the
  // latest when it goes away; it may go away on any thread.
  class Admission {
   public:
    ~Admission() { release(); }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    const std::string& caller() const { return caller_; }
    // Fires once the caller has left the bus.
    const Cancellation& callerLeft() const { return left_; }
    // Frees the caller's and its uid's places; later calls do nothing.
    void release();

   private:
    friend class CallerGate;
    Admission(std::shared_ptr<Places> places, std::string caller)
        : places_(std::move(places)), caller_(std::move(caller)) {}

    std::shared_ptr<Places> places_;
    const std::string caller_;
    Cancellation left_;
    // Both guarded by the places' mutex.
    std::optional<uid_t> uid_;
    bool released_ = false;
  };

  CallerGate() : places_(std::make_shared<Places>()) {}

  // Takes `caller`'s place for a new call; null when that caller already
  // has a call in its authorization.
  std::shared_ptr<Admission> enter(const std::string& caller);

  // Takes the place of the uid the bus reports for the admission's caller;
  // false when another call of that uid holds it (the admission then keeps
  // only its caller's place until it is released).
  bool bindUser(Admission& admission, uid_t uid);

  // The bus says `caller` left: its admitted call, if any, is cancelled.
  void callerLeft(std::string_view caller);

 private:
  // Shared with the admissions, which may outlive the gate.
  struct Places {
    std::mutex mu;
    std::map<std::string, Admission*, std::less<>> callers;
    std::set<uid_t> users;
  };
  std::shared_ptr<Places> places_;
};

}  // namespace tarnivex::vpnd

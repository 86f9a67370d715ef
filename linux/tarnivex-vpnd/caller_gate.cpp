/*
 * Books one place per caller name and one per uid under a mutex that all admissions share. A call
 * takes the first in enter() and the second in bindUser(); release() returns both.
 */
#include "caller_gate.h"

namespace tarnivex::vpnd {

void CallerGate::Admission::release() {
  std::lock_guard guard(places_->mu);
  if (released_) {
    return;
  }
  released_ = true;
  places_->callers.erase(caller_);
  // Set only if this admission took the uid's place, so a call refused by bindUser() never frees
  // another's.
  if (uid_) {
    places_->users.erase(*uid_);
  }
}

std::shared_ptr<CallerGate::Admission> CallerGate::enter(const std::string& caller) {
  std::lock_guard guard(places_->mu);
  if (places_->callers.count(caller) != 0) {
    return nullptr;
  }
  std::shared_ptr<Admission> admission(new Admission(places_, caller));
  places_->callers.emplace(caller, admission.get());
  return admission;
}

bool CallerGate::bindUser(Admission& admission, uid_t uid) {
  std::lock_guard guard(places_->mu);
  // A place taken after release() would stay taken, since a second release() returns early.
  if (admission.released_ || admission.uid_) {
    return false;
  }
  if (!places_->users.insert(uid).second) {
    return false;
  }
  admission.uid_ = uid;
  return true;
}

void CallerGate::callerLeft(std::string_view caller) {
  // Under the lock: an admission leaves the map before it is destroyed.
  std::lock_guard guard(places_->mu);
  if (const auto found = places_->callers.find(caller); found != places_->callers.end()) {
    found->second->left_.cancel();
  }
}

}  // namespace tarnivex::vpnd

/*
 * Mutes the playback streams of one process on a PulseAudio server, over a main loop that is
 * turned by hand. Callbacks run only inside runUntil or pump, on the calling thread, so State
 * needs no lock. connect waits for a ready context and subscribes to stream events; setMuted then
 * stores the wished state, lists the streams, changes those that differ and waits for the replies.
 * Streams opened later are caught when pump handles their events. Built without PulseAudio,
 * connect gives no object.
 */
#include "platform/scripting/mpris/MprisStreamMute.h"

#include "orvalis/Features.h"

#if ORVALIS_HAVE_PULSE
#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <string>
#include <vector>
#endif

namespace orvalis::mpris {

#if ORVALIS_HAVE_PULSE

// Callbacks hold a raw pointer to this object, so it must stay at one address; StreamMute owns it
// through a unique_ptr, and moving that leaves it in place.
struct StreamMute::State {
  ProcessClock::duration budget{};
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool failed = false;
  // The wish for later streams.
  pid_t pid = 0;
  bool muted = false;
  // Streams a listing found: index and whether muted.
  std::vector<std::pair<uint32_t, bool>> found;
  bool listed = false;
  int pendingMutes = 0;

  // The context works on the loop's API, so it goes before the loop. Early returns from connect
  // are cleaned up here too.
  ~State() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }

  bool ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

  // Runs the loop until done() or the budget is spent.
  template <class Done>
  bool runUntil(Done done) {
    // The budget covers one wait, not a whole setMuted, which waits twice.
    const auto deadline = ProcessClock::now() + budget;
    while (!done()) {
      if (!context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return false;
      const auto left = deadline - ProcessClock::now();
      if (left <= ProcessClock::duration::zero()) return false;
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(ProcessClock::toReal(left)).count();
      // A single poll lasts at most 100 ms: with 250 ms left the waits are up to 100, 100 and 50
      // ms.
      if (pa_mainloop_prepare(loop, int(us > 100000 ? 100000 : us)) < 0) return false;
      if (pa_mainloop_poll(loop) < 0) return false;
      if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
  }

  // The whole text must be a positive number: "1234" gives 1234, while "12a" and "0" give nothing.
  static std::optional<pid_t> processOf(const pa_sink_input_info* info) {
    const char* text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (*end != '\0' || pid <= 0) return std::nullopt;
    return pid_t(pid);
  }

  static void onMuteDone(pa_context*, int, void* self) { static_cast<State*>(self)->pendingMutes--; }

  void mute(uint32_t index, bool on) {
    if (pa_operation* op = pa_context_set_sink_input_mute(context, index, on ? 1 : 0, onMuteDone, this)) {
      // Counting after the request is sound because onMuteDone can run only when the loop is next
      // turned.
      pendingMutes++;
      pa_operation_unref(op);
    }
  }

  // Called for each stream and then with a nonzero eol, which carries no stream and ends the wait
  // in setMuted.
  static void onListed(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    auto* s = static_cast<State*>(self);
    if (eol != 0) {
      s->listed = true;
      return;
    }
    // A stream without a usable process ID compares unequal to every pid and is passed over.
    if (info && processOf(info) == s->pid) s->found.emplace_back(info->index, info->mute != 0);
  }

  // A stream the server just announced: muted when it is the muted player's.
  static void onNewStream(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    auto* s = static_cast<State*>(self);
    if (eol != 0 || !info || !s->muted) return;
    if (processOf(info) == s->pid && info->mute == 0) s->mute(info->index, true);
  }

  // An event carries only the stream's index, so its owner and mute state are asked for and judged
  // in onNewStream.
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self) {
    auto* s = static_cast<State*>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW || !s->muted) return;
    if (pa_operation* op = pa_context_get_sink_input_info(context, index, onNewStream, self))
      pa_operation_unref(op);
  }
};

std::unique_ptr<StreamMute> StreamMute::connect(ProcessClock::duration budget) {
  auto state = std::make_unique<State>();
  state->budget = budget;
  state->loop = pa_mainloop_new();
  if (!state->loop) return nullptr;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvalis");
  state->context = pa_context_new_with_proplist(pa_mainloop_get_api(state->loop), "Orvalis", props);
  pa_proplist_free(props);
  if (!state->context) return nullptr;
  // With this flag the client library does not start a server when none is running.
  if (pa_context_connect(state->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  State* s = state.get();
  if (!state->runUntil([s] { return s->ready(); })) return nullptr;
  pa_context_set_subscribe_callback(state->context, State::onEvent, s);
  if (pa_operation* op =
          pa_context_subscribe(state->context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
    pa_operation_unref(op);
  return std::unique_ptr<StreamMute>(new StreamMute(std::move(state)));
}

StreamMute::StreamMute(std::unique_ptr<State> state) : state_(std::move(state)) {}

StreamMute::~StreamMute() = default;

// A failed request or wait marks the connection for good, even if the context is still ready;
// PlayerMute then drops the object.
bool StreamMute::connected() const {
  return !state_->failed && state_->ready();
}

std::optional<int> StreamMute::setMuted(pid_t pid, bool muted) {
  State& s = *state_;
  if (!connected()) return std::nullopt;
  // Set before the loop turns again, since onListed filters by pid and onNewStream acts on muted.
  s.pid = pid;
  s.muted = muted;
  s.found.clear();
  s.listed = false;
  pa_operation* op = pa_context_get_sink_input_info_list(s.context, State::onListed, &s);
  if (!op) {
    s.failed = true;
    return std::nullopt;
  }
  pa_operation_unref(op);
  if (!s.runUntil([&s] { return s.listed; })) {
    s.failed = true;
    return std::nullopt;
  }
  // For a mute that finds stream 7 audible and 9 already muted, only 7 is sent, yet the result is
  // 2.
  for (const auto& [index, isMuted] : s.found)
    if (isMuted != muted) s.mute(index, muted);
  if (!s.runUntil([&s] { return s.pendingMutes <= 0; })) {
    s.failed = true;
    return std::nullopt;
  }
  // Zero means the player has no stream here, which PlayerMute takes as the sign to use Volume.
  return int(s.found.size());
}

void StreamMute::pump() {
  State& s = *state_;
  if (!connected()) return;
  // Does not block: it handles what is ready and stops once an iteration dispatches nothing or
  // fails.
  while (pa_mainloop_iterate(s.loop, 0, nullptr) > 0) {
  }
}

#else

struct StreamMute::State {};

std::unique_ptr<StreamMute> StreamMute::connect(ProcessClock::duration) {
  // No object makes PlayerMute use the Volume method.
  return nullptr;
}
StreamMute::StreamMute(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamMute::~StreamMute() = default;
bool StreamMute::connected() const {
  return false;
}
std::optional<int> StreamMute::setMuted(pid_t, bool) {
  return std::nullopt;
}
void StreamMute::pump() {}

#endif

}  // namespace orvalis::mpris

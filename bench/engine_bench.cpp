// The engine's channel costs: encoding and decoding the arguments of
// `saveProfile`, the largest call the client makes, and one method call's
// whole round trip through the messenger on a GLib main loop.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <memory>
#include <optional>

#include "codec.h"
#include "messenger.h"
#include "method_channel.h"

namespace {

using namespace tarnivex::engine;

Value SaveProfileArguments() {
  return ValueMap{
      {"environment", "pilot"},
      {"address", "10.8.0.2/32"},
      {"endpoint", "203.0.113.7:51820"},
      {"serverPublicKey", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
      {"dnsServers", ValueList{"10.8.0.1", "10.8.0.2"}},
      {"allowedIps", ValueList{"0.0.0.0/0"}},
      {"awgParameters", ValueMap{{"Jc", "4"},
                                 {"Jmin", "40"},
                                 {"Jmax", "70"},
                                 {"S1", "0"},
                                 {"S2", "0"},
                                 {"H1", "1"},
                                 {"H2", "2"},
                                 {"H3", "3"},
                                 {"H4", "4"}}},
  };
}

void BM_EncodeSaveProfile(benchmark::State& state) {
  const Value arguments = SaveProfileArguments();
  std::size_t size = 0;
  for (auto _ : state) {
    Bytes bytes = EncodeValue(arguments);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeSaveProfile);

void BM_DecodeSaveProfile(benchmark::State& state) {
  const Bytes bytes = EncodeValue(SaveProfileArguments());
  if (DecodeValue(bytes) != SaveProfileArguments()) {
    state.SkipWithError("the arguments do not survive a round trip");
    return;
  }
  for (auto _ : state) {
    Value value = DecodeValue(bytes);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeSaveProfile);

// A call from the client side to a host channel that answers at once with
// its arguments; the time runs until the client's handler has the answer.
void BM_MethodChannelRoundTrip(benchmark::State& state) {
  Messenger messenger;
  auto codec = std::make_shared<const StandardMethodCodec>();
  auto channel = MethodChannel::Create(messenger, "bench/methods", codec);
  channel->SetMethodCallHandler([](MethodChannel*, std::shared_ptr<MethodCall> call,
                                   void*) { call->RespondSuccess(call->arguments()); },
                                nullptr);
  MethodChannelClient client(messenger, "bench/methods", codec);
  const Value arguments = SaveProfileArguments();

  std::optional<MethodResponse> response;
  for (auto _ : state) {
    response.reset();
    client.InvokeMethod("saveProfile", arguments,
                        [&response](MethodResponse r) { response = std::move(r); });
    // Bounded, so a lost answer ends the run with an error instead of
    // hanging it; the clock is read only when nothing was ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!response) {
      if (!g_main_context_iteration(nullptr, FALSE) &&
          std::chrono::steady_clock::now() > deadline) {
        break;
      }
    }
    if (!response || response->kind != MethodResponse::Kind::kSuccess ||
        response->result != arguments) {
      state.SkipWithError("the call was not answered with its arguments");
      break;
    }
  }
  // Whatever the last round left queued runs before the channel goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}
BENCHMARK(BM_MethodChannelRoundTrip);

}  // namespace

BENCHMARK_MAIN();

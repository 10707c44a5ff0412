#include "tone/output.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tone/follow.h"
#include "tone/graph.h"
#include "tone/host.h"
#include "tone/stream.h"

namespace tone {
namespace {

// A voice waiting for the owner to give it a stream. Shared: a worker that gives up leaves it
// behind, and the owner may still be holding it.
struct Request {
  Voice* voice = nullptr;
  bool queued = false;     // the voice is on a stream's mixer
  bool answered = false;   // `error` holds the outcome
  bool withdrawn = false;  // the worker gave up before an answer
  std::string error;
};
using Requests = std::vector<std::shared_ptr<Request>>;

// How starting a stream ended. `lost`: it would not start, and PortAudio would not let go of
// it either; the voices queued on it stay there, and their workers give up on them as on a
// stalled server.
enum class Start { started, failed, lost };

// Where the audio library is in its life. The owner alone changes it, each change in one of
// start_library and end_library.
enum class Library {
  failed,  // it could not start: the program is on its way out
  up,      // started: streams may open
  down,    // ended with the last stream (leave_graph): started again by the next one
};

// While a stream is open the owner looks at it this often: for a dead stream, or the idle close.
constexpr Clock::duration LOOK = std::chrono::milliseconds(100);

// A stream that went through ALSA because the graph was not there (its server had gone away, or
// was not up yet) is swapped for one in the graph between notes once the graph's socket is back:
// tried this often at first, then at the slower pace, so that a socket without a graph behind it
// costs little.
constexpr Clock::duration GRAPH_TRY = std::chrono::seconds(1);
constexpr int QUICK_GRAPH_TRIES = 10;
constexpr Clock::duration SLOW_GRAPH_TRY = std::chrono::seconds(10);

// What PortAudio may still call into to the end of the process: streams it would not let go of
// when the owner was given up on, and the voices still queued on them. Deliberately never
// freed, and reachable from here to the end, so that a leak checker does not count it.
struct KeptToTheEnd {
  std::mutex mutex;
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::unique_ptr<Voice>> voices;
};
KeptToTheEnd& kept_to_the_end() {
  static auto* kept = new KeptToTheEnd;
  return *kept;
}

}  // namespace

struct AudioOutput::Shared {
  explicit Shared(std::chrono::milliseconds idle_close) : idle_close(idle_close) {}

  // The askers' side.
  // True if a stream is fit, and then the voice (if any) is queued on it. The count-in with the
  // owner is here alone.
  bool queue_on_live_stream(Voice* voice);
  void touch();  // now counts as the last activity
  void note_ended();
  Ticket submit(Voice& voice, Clock::time_point give_up_at);
  void prepare();

  // The owner's.
  void own();
  void serve(const Requests& requests);
  void look_after_stream();
  Start start_stream(const Requests& requests, std::string& error);
  Start start_any_stream(const Requests& requests, std::string& error);
  std::unique_ptr<Stream> start_in_graph();
  // Closes `stream`: true once it is closed; false if PortAudio would not let go, and then it is
  // kept with the lost ones.
  bool close_or_keep(std::unique_ptr<Stream> stream);
  std::string find_output_device(PaDeviceIndex& device);
  bool take_stream_if_idle();
  // Takes the stream away, closes it and leaves the graph with it.
  void retire_stream();
  void leave_graph();
  void follow_default_sink();
  void answer(Request& request, std::string error);
  void queue_requests(Stream& stream, const Requests& requests);
  void reap_buried();
  std::string start_library();
  void end_library();
  void try_graph_again();

  const std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  const std::chrono::milliseconds idle_close;

  // `mutex` guards the request queue and what the owner shares with those who ask;
  // `buried_mutex` guards abandoned voices. Neither is ever held while the other is taken, nor
  // during a PortAudio call, and each is unlocked by the thread that locked it.
  std::mutex mutex;
  std::condition_variable wake;      // the owner: a request, prepare or close
  std::condition_variable answered;  // those who asked
  std::deque<std::shared_ptr<Request>> requests;  // mutex
  bool prepare_asked = false;                     // mutex
  bool close_asked = false;                       // mutex
  bool initialised = false;                       // mutex: init_error holds the outcome
  bool owner_done = false;                        // mutex: the owner has let go of PortAudio
  std::string init_error;                         // the owner's, until initialised
  std::vector<std::function<void(const std::string&)>> on_initialised;  // mutex, until initialised

  // The stream workers may queue on. Seq_cst with `in_flight` and `entering`: the owner takes a
  // stream away by clearing this and then reading `in_flight` (idle) or waiting for `entering`
  // (dead), while a worker counts itself in before it reads this; so either the worker sees no
  // stream and asks the owner, or the owner sees the worker.
  std::atomic<Stream*> current{nullptr};
  std::atomic<int> in_flight{0};  // tickets alive
  std::atomic<int> entering{0};   // workers between reading `current` and queuing on it
  std::atomic<Clock::rep> last_activity{0};
  std::atomic<bool> held{false};  // relaxed: read on its own, at the owner's next look

  // The owner's alone.
  std::thread owner;
  Library library = Library::failed;
  std::unique_ptr<Stream> stream;
  std::unique_ptr<DefaultSinkFollower> follower;  // while PipeWire's graph is joined
  bool graph_missed = false;  // the stream went through ALSA for want of a graph to join
  int graph_tries = 0;        // since it missed
  Clock::time_point next_graph_try;
  // Streams PortAudio would not let go of: their callbacks may still run, so they are kept, with
  // the voices queued on them, until the library has ended (or, where it cannot, to the end).
  std::vector<std::unique_ptr<Stream>> lost;

  std::mutex buried_mutex;
  std::vector<std::unique_ptr<Voice>> buried;  // buried_mutex: abandoned voices until RELEASED
};

// The askers' side.

AudioOutput::Ticket::Ticket(Shared* output, std::string error) : output_(output), error_(std::move(error)) {}

AudioOutput::Ticket::Ticket(Ticket&& other) noexcept
    : output_(std::exchange(other.output_, nullptr)), error_(std::move(other.error_)) {}

AudioOutput::Ticket::~Ticket() {
  if (output_) output_->note_ended();
}

AudioOutput::AudioOutput(std::chrono::milliseconds idle_close) : shared_(std::make_unique<Shared>(idle_close)) {
  silence_audio_back_ends();
  shared_->touch();
  shared_->owner = std::thread(&Shared::own, shared_.get());
}

AudioOutput::~AudioOutput() {
  close(std::chrono::milliseconds::max());
  if (shared_->owner.joinable()) shared_->owner.join();
  // Where the library could not be ended, what its streams may still touch outlives this.
  if (!shared_->lost.empty()) {
    KeptToTheEnd& kept = kept_to_the_end();
    const std::lock_guard lock(kept.mutex);
    for (auto& stream : shared_->lost) kept.streams.push_back(std::move(stream));
    const std::lock_guard buried(shared_->buried_mutex);
    for (auto& voice : shared_->buried) kept.voices.push_back(std::move(voice));
  }
}

const std::string& AudioOutput::init_error() {
  std::unique_lock lock(shared_->mutex);
  shared_->answered.wait(lock, [this] { return shared_->initialised; });
  return shared_->init_error;
}

bool AudioOutput::initialised() {
  std::lock_guard lock(shared_->mutex);
  return shared_->initialised;
}

void AudioOutput::when_initialised(std::function<void(const std::string&)> call) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->initialised) {
      shared_->on_initialised.push_back(std::move(call));
      return;
    }
  }
  call(shared_->init_error);  // written once, before `initialised` was set
}

void AudioOutput::Shared::touch() {
  last_activity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void AudioOutput::Shared::note_ended() {
  touch();
  in_flight.fetch_sub(1);
}

bool AudioOutput::Shared::queue_on_live_stream(Voice* voice) {
  entering.fetch_add(1);
  Stream* live = current.load();
  const bool fit = live && live->fit();
  if (fit && voice) live->queue(*voice);
  entering.fetch_sub(1);
  return fit;
}

AudioOutput::Ticket AudioOutput::submit(Voice& voice, Clock::time_point give_up_at) {
  return shared_->submit(voice, give_up_at);
}

AudioOutput::Ticket AudioOutput::Shared::submit(Voice& voice, Clock::time_point give_up_at) {
  // Counted before the stream is looked at, so the owner never takes it away from under us.
  in_flight.fetch_add(1);
  touch();
  if (queue_on_live_stream(&voice)) return Ticket(this);

  const auto request = std::make_shared<Request>();
  request->voice = &voice;
  std::unique_lock lock(mutex);
  if (close_asked) {
    in_flight.fetch_sub(1);
    return Ticket(nullptr, "no sound: the audio output is closing");
  }
  requests.push_back(request);
  wake.notify_one();
  if (!answered.wait_until(lock, give_up_at, [&] { return request->answered; })) {
    request->withdrawn = true;
    // Queued on a stream that is still starting: the note is waited for like any other.
    if (request->queued) return Ticket(this);
    in_flight.fetch_sub(1);
    return Ticket(nullptr, "no sound: the audio output is busy starting, or the sound server is not responding");
  }
  if (!request->error.empty()) {
    in_flight.fetch_sub(1);
    return Ticket(nullptr, request->error);
  }
  return Ticket(this);
}

void AudioOutput::prepare() {
  shared_->prepare();
}

void AudioOutput::Shared::prepare() {
  touch();
  {
    std::lock_guard lock(mutex);
    prepare_asked = true;
  }
  wake.notify_one();
}

bool AudioOutput::keep_open() {
  const bool fit = shared_->queue_on_live_stream(nullptr);
  if (fit) shared_->touch();
  return fit;
}

void AudioOutput::hold(bool held) {
  shared_->held.store(held, std::memory_order_relaxed);
  shared_->touch();
  // Asked of the owner even with a stream open: it may be closing that one as idle right now,
  // having looked before the hold, and then opens the next.
  if (held) shared_->prepare();
}

bool AudioOutput::abandon(std::unique_ptr<Voice>& voice) {
  if (!Mixer::abandon(*voice)) return false;
  std::lock_guard lock(shared_->buried_mutex);
  shared_->buried.push_back(std::move(voice));
  return true;
}

bool AudioOutput::close(std::chrono::milliseconds bound) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.close_asked = true;
  s.wake.notify_one();
  // PortAudio blocks for as long as a stalled sound server stays stalled: the owner is given
  // up on after `bound`.
  const auto done = [&s] { return s.owner_done; };
  if (bound == std::chrono::milliseconds::max()) {
    s.answered.wait(lock, done);
    return true;
  }
  if (s.answered.wait_for(lock, bound, done)) return true;
  s.owner.detach();  // given up on: it ends, if ever, on its own, and this object must then live on
  return false;
}

bool AudioOutput::stream_open() const {
  return shared_->current.load(std::memory_order_relaxed) != nullptr;
}

Stats& AudioOutput::stats() {
  return *shared_->stats;
}

// The owner thread.

void AudioOutput::Shared::own() {
  // Every library call is made here: PortAudio's ALSA code prints lines of its own while it
  // lists the devices and when a device refuses what it asks, and the libraries below it may too.
  // Ours are report()'s, written by those who asked.
  quiet_standard_error_on_this_thread();
  std::string error = start_library();
  std::vector<std::function<void(const std::string&)>> waiting;
  {
    std::lock_guard lock(mutex);
    init_error = std::move(error);
    initialised = true;
    waiting.swap(on_initialised);
  }
  answered.notify_all();
  for (const auto& call : waiting) call(init_error);

  std::unique_lock lock(mutex);
  for (;;) {
    const auto asked = [this] { return !requests.empty() || prepare_asked || close_asked; };
    if (stream)
      wake.wait_for(lock, LOOK, asked);
    else
      wake.wait(lock, asked);
    if (close_asked) break;
    Requests taken(requests.begin(), requests.end());
    requests.clear();
    const bool prepare = std::exchange(prepare_asked, false);
    lock.unlock();
    if (!taken.empty() || prepare) serve(taken);
    if (stream) look_after_stream();
    reap_buried();
    lock.lock();
  }
  // Whoever still asks now is told the output is closing (the player waits for its notes
  // before closing, so this is a note started during the close).
  for (const auto& request : requests) {
    request->answered = true;
    request->error = "no sound: the audio output is closing";
  }
  requests.clear();
  lock.unlock();
  answered.notify_all();

  if (stream) retire_stream();
  follower.reset();
  reap_buried();
  if (library == Library::up) end_library();
  {
    std::lock_guard done(mutex);
    owner_done = true;  // the last touch of `this` but the notify: the owner of the object may go on
  }
  answered.notify_all();
}

void AudioOutput::Shared::answer(Request& request, std::string error) {
  {
    std::lock_guard lock(mutex);
    request.answered = true;
    request.error = std::move(error);
  }
  answered.notify_all();
}

void AudioOutput::Shared::queue_requests(Stream& on, const Requests& taken) {
  std::lock_guard lock(mutex);  // a worker withdraws under it: its voice is queued or left whole
  for (const auto& request : taken) {
    if (request->withdrawn) continue;
    request->queued = true;
    on.queue(*request->voice);
  }
}

void AudioOutput::Shared::serve(const Requests& taken) {
  if (stream) stream->look();
  std::string error;
  if (stream && stream->stalled()) {
    for (const auto& request : taken) answer(*request, "no sound: the sound server is not responding");
    return;
  }
  if (stream && !stream->fit()) retire_stream();
  if (stream) {
    queue_requests(*stream, taken);
  } else if (start_stream(taken, error) == Start::lost) {
    // Their voices are on the lost stream: the workers are answered as queued, so that they wait
    // for the voices and give them up to this object, which keeps them, as on any stall.
    error.clear();
  }
  for (const auto& request : taken) answer(*request, error);
  if (stream && stream->in_graph()) follow_default_sink();
}

// Once the notes are answered: connecting asks the server, which takes a moment. One follower
// serves every stream of a graph; a graph that went away and came back needs a new one.
void AudioOutput::Shared::follow_default_sink() {
  if (!graph_library_in_front()) return;  // a JACK server's graph has no desktop default to follow
  if (!follower || !follower->connected()) follower = std::make_unique<DefaultSinkFollower>();
}

Start AudioOutput::Shared::start_stream(const Requests& taken, std::string& error) {
  if (library == Library::failed) {  // it could not start: the program is on its way out
    error = "no sound: the audio library is not running";
    return Start::failed;
  }
  if (library == Library::down) {  // ended with the last stream (see leave_graph): started again
    if (error = start_library(); !error.empty()) return Start::failed;
  }
  const Start started = start_any_stream(taken, error);
  if (started == Start::failed) leave_graph();  // the graph may be back for the next note
  return started;
}

Start AudioOutput::Shared::start_any_stream(const Requests& taken, std::string& error) {
  std::unique_ptr<Stream> started = start_in_graph();
  if (started) {
    queue_requests(*started, taken);
  } else {
    PaDeviceIndex device = paNoDevice;
    if (error = find_output_device(device); !error.empty()) return Start::failed;
    started = std::make_unique<Stream>(stats);
    if (const PaError opened = started->open(device); opened != paNoError) {
      error = no_sound("the audio output cannot be opened", opened);
      return Start::failed;
    }
    queue_requests(*started, taken);
    if (const PaError failed = started->start(); failed != paNoError) {
      error = no_sound("the audio output cannot be started", failed);
      // Closing fails the voices queued above, whose workers then say why.
      return close_or_keep(std::move(started)) ? Start::failed : Start::lost;
    }
    raise_sound_server_client_thread();
  }
  stream = std::move(started);
  current.store(stream.get());
  touch();
  return Start::started;
}

// Nothing is queued on it before it runs: where it cannot start, the notes go the other way,
// whole, and the player never knows.
std::unique_ptr<Stream> AudioOutput::Shared::start_in_graph() {
  const PaDeviceIndex device = graph_output_device();
  const bool missed = device == paNoDevice && graph_library_in_front();
  if (!missed || !graph_missed) {  // joined, or missed for the first time since: tries afresh
    graph_tries = 0;
    next_graph_try = Clock::now() + GRAPH_TRY;
  }
  graph_missed = missed;
  if (device == paNoDevice) return nullptr;
  auto in_graph = std::make_unique<Stream>(stats);
  if (in_graph->open_in_graph(device) != paNoError) return nullptr;
  if (in_graph->start() == paNoError) return in_graph;
  close_or_keep(std::move(in_graph));
  return nullptr;
}

bool AudioOutput::Shared::close_or_keep(std::unique_ptr<Stream> closing) {
  if (closing->close()) return true;
  closing->give_up();
  lost.push_back(std::move(closing));
  return false;
}

std::string AudioOutput::Shared::find_output_device(PaDeviceIndex& device) {
  device = Pa_GetDefaultOutputDevice();
  if (device != paNoDevice) return {};
  // PortAudio lists devices once, at initialisation: a sound server that was not running then
  // is only found by starting over.
  end_library();
  if (std::string error = start_library(); !error.empty()) return error;
  device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) return "no sound: no sound server or audio device is reachable";
  return {};
}

void AudioOutput::Shared::look_after_stream() {
  stream->look();
  if (stream->stalled()) return;  // kept: it plays again with the server
  if (!stream->fit()) {
    // The server went away (or, through ALSA, stalled): the notes on the stream fail, and the
    // next note opens anew; while the window is active, that is now.
    retire_stream();
    if (held.load(std::memory_order_relaxed)) prepare();
    return;
  }
  if (graph_missed && !stream->in_graph()) try_graph_again();
  if (!stream || in_flight.load() != 0 || held.load(std::memory_order_relaxed)) return;
  const auto last = Clock::time_point(Clock::duration(last_activity.load(std::memory_order_relaxed)));
  if (Clock::now() - last < idle_close) return;
  if (take_stream_if_idle()) retire_stream();
}

// The stream goes through ALSA, but the graph may be back: between notes, it is swapped for one
// in the graph (or through ALSA again, with the library started afresh, where the graph is
// still not there).
void AudioOutput::Shared::try_graph_again() {
  const auto now = Clock::now();
  if (now < next_graph_try || !graph_reachable()) return;
  next_graph_try = now + (++graph_tries < QUICK_GRAPH_TRIES ? GRAPH_TRY : SLOW_GRAPH_TRY);
  if (!take_stream_if_idle()) return;
  retire_stream();
  prepare();
}

bool AudioOutput::Shared::take_stream_if_idle() {
  current.store(nullptr);
  if (in_flight.load() != 0) {  // a note came in meanwhile: it may be on this stream
    current.store(stream.get());
    return false;
  }
  return true;
}

void AudioOutput::Shared::retire_stream() {
  current.store(nullptr);
  // A worker that read the stream before it was cleared is done with it within microseconds.
  while (entering.load() != 0) std::this_thread::yield();
  close_or_keep(std::move(stream));
  leave_graph();
}

// PortAudio's JACK client stays in the graph as long as the library is up, and keeps the graph
// at our quantum (docs/performance.md, "The idle server"); a client the graph ended or lost
// cannot join again; and a library started while the graph was away never looks for it again.
// So with PipeWire's JACK library in front, or in a JACK server's graph, the library goes down
// with the last stream and with a stream that could not start, and the next stream starts it
// again, joining the graph afresh, or through ALSA where the graph is not there.
void AudioOutput::Shared::leave_graph() {
  if (library == Library::up && library_joins_a_graph()) end_library();
}

void AudioOutput::Shared::reap_buried() {
  std::lock_guard lock(buried_mutex);
  std::erase_if(buried, [](const std::unique_ptr<Voice>& voice) {
    return voice->state.load(std::memory_order_acquire) == Voice::RELEASED;
  });
}

// The library's life: failed or down -> up.
std::string AudioOutput::Shared::start_library() {
  std::string error = initialise_library();
  if (error.empty())
    library = Library::up;
  else if (library != Library::down)
    library = Library::failed;
  return error;
}

// Up -> down. PortAudio's end closes every stream it still has, the lost ones too: none of them
// has a callback to run any more.
void AudioOutput::Shared::end_library() {
  Pa_Terminate();  // nothing to do on an error
  library = Library::down;
  lost.clear();
}

}  // namespace tone

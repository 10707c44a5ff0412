#include "bench/harness.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "input/input.h"
#include "tests/support/shown_window.h"
#include "tone/core.h"

namespace bench {

void print(const char* name, double value) {
  std::printf("%s: %.3f\n", name, value), std::fflush(stdout);
}

std::vector<std::string> entries_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// From the scheduler's own account of each thread (nanoseconds on a CPU), not the clock ticks of
// /proc/<pid>/stat, which over a ten-second window would count in steps of 0.1 % of a core.
double cpu_seconds_of(pid_t pid, pid_t thread) {
  const std::string process = "/proc/" + std::to_string(pid) + "/task/";
  const auto of_thread = [&](const std::string& tid) {
    std::ifstream schedstat(process + tid + "/schedstat");
    double ns = 0;
    schedstat >> ns;
    return ns / 1e9;
  };
  if (thread) return of_thread(std::to_string(thread));
  double seconds = 0;
  for (const std::string& tid : entries_in(process)) seconds += of_thread(tid);
  return seconds;
}

void run_events_for(std::chrono::milliseconds length) {
  QEventLoop loop;
  QTimer::singleShot(length, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

Beside::Beside(const std::function<void()>& body) : pid_(fork()) {
  if (pid_ < 0) throw std::runtime_error("fork failed");
  setpgid(pid_, 0);  // on both sides (pid 0 in the child), so that it holds before either goes on
  if (pid_ != 0) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Without our descriptors: a copy of a sound-server connection kept open here would keep a
  // closed stream's node alive in the server's graph, and new streams would never start.
  close_range(3, ~0U, 0);
  body();
  _exit(127);
}

Beside::~Beside() {
  kill(-pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

Beside busy_cores(int count) {
  return Beside([count] {
    // The loops after the first are its children, in its process group, so that they end with it.
    for (int i = 1; i < count; ++i)
      if (fork() == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        break;
      }
    volatile unsigned long spin = 0;  // volatile: a loop without side effects may be dropped
    for (;;) spin = spin + 1;
  });
}

Bench::Bench(support::Server kind_in, std::string reference_program_in)
    : kind(kind_in),
      server(support::make_server(kind)),
      prefix(std::string(support::name_of(kind)) + '_'),
      reference_program(std::move(reference_program_in)) {
  for (const auto& [text, note] : input::key_to_note) keys.push_back(text[0]);
  start_afresh();
}

void Bench::start_afresh() {
  in.reset();
  player.reset();
  player = std::make_unique<tone::Player>();
  in = std::make_unique<app::Instrument>();
  in->player = player.get();
  if (!support::show_window(*in)) std::printf("# %sthe window was never exposed\n", prefix.c_str());
}

void Bench::print(const std::string& name, double value) const {
  bench::print((prefix + name).c_str(), value);
}

void Bench::press_key(char key) {
  QTest::keyClick(in->root.get(), key);
}

void Bench::press_keys(int count, std::chrono::milliseconds interval) {
  for (int i = 0; i < count; ++i) {
    press_random_key();
    QTest::qWait(static_cast<int>(interval.count()));
  }
  player->wait_for_notes();
}

Stretch::Stretch(Bench& bench) : before(bench.stats()), missed_before(bench.server->missed_cycles()) {
  bench.server->take_capture();
  bench.server->take_witness();
}

support::Heard Stretch::heard(Bench& bench) const {
  bench.server->capture_for(0.2);
  return support::take_heard(*bench.server);
}

void Stretch::print(Bench& bench, const std::string& part) const {
  const support::Heard heard = this->heard(bench);
  const tone::Stats::Snapshot after = bench.stats();
  const auto figure = [&](const char* name, double value) { bench.print(part + name, value); };
  figure("underflows", static_cast<double>(after.underflows - before.underflows));
  figure("dropouts", static_cast<double>(after.dropouts - before.dropouts));
  figure("inserted_gaps", static_cast<double>(heard.inserted_gaps));
  // The underflow flag misses most dropouts: the server's own count of graph cycles in which
  // a client had not delivered (PipeWire) and the silence inserted in its output tell them.
  if (bench.kind == support::Server::pipewire)  // the only one that keeps such a count
    figure("missed_graph_cycles", static_cast<double>(bench.server->missed_cycles() - missed_before));
  if (heard.captures_disagreed)
    std::printf("# %s%stwo captures disagreed; the fuller one counted\n", bench.prefix.c_str(), part.c_str());
}

namespace {

void pause_between_notes(Bench& bench) {
  QTest::qWait(NOTE_SPACING_MS + static_cast<int>(bench.random() % NOTE_JITTER_MS));
}

// The reference's answer to a note asked for during the pause after it: its own clock's times.
void take_answer(Reference& reference, TimedNote& note) {
  const Reference::Played played = reference.played();
  note.key_ns = played.asked_ns;
  note.callback_ns = played.started_ns;
}

}  // namespace

std::vector<TimedNote> play_timed(Bench& bench, int count, Reference* reference) {
  bench.server->take_capture();
  bench.server->take_witness();
  std::vector<TimedNote> notes;
  for (int i = 0; i < count; ++i) {
    TimedNote note;
    note.reference = reference && i % 2 == 1;
    if (note.reference) {
      reference->play();
    } else {
      note.key_ns = tone::steady_now_ns();
      bench.press_key(TIMED_KEY);
    }
    pause_between_notes(bench);
    if (note.reference) take_answer(*reference, note);
    notes.push_back(note);
  }
  bench.player->wait_for_notes();
  return notes;
}

void hear_timed(Bench& bench, std::vector<TimedNote>& notes) {
  bench.server->capture_for(0.2);
  std::uint64_t first = 0;
  const std::vector<float> capture = bench.server->take_capture(&first);
  bench.server->take_witness();
  find_timed(
      capture, note_samples(bench.in->current_volume.value()), note_samples(REFERENCE_VOLUME),
      [&](std::size_t i) { return bench.server->played_ns(first + i); }, notes);
}

std::vector<TimedNote> play_on_new_reference(Bench& bench, int count, std::string& why) {
  bench.server->take_capture();
  bench.server->take_witness();
  Reference reference(bench.reference_program, true, bench.in_graph);
  std::vector<TimedNote> notes;
  for (int i = 0; i < count && reference.error().empty(); ++i) {
    TimedNote note;
    note.reference = true;
    reference.play();
    pause_between_notes(bench);
    take_answer(reference, note);
    notes.push_back(note);
  }
  if (!(why = reference.error()).empty()) return {};
  hear_timed(bench, notes);
  return notes;
}

void print_missing(Bench& bench, const char* what, const NotesHeard& heard) {
  if (heard.headless)
    std::printf("# %s%s: %zu of %zu notes heard without their beginning (a gap counted for each, not timed)\n",
                bench.prefix.c_str(), what, heard.headless, heard.notes);
  if (!heard.missing.empty())
    std::printf(
        "# %s%s: %zu of %zu notes not found in the server's output (neither timed nor counted in the "
        "gaps):%s\n",
        bench.prefix.c_str(), what, heard.notes - heard.ms.size() - heard.headless, heard.notes, heard.missing.c_str());
}

}  // namespace bench

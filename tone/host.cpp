#include "tone/host.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <pa_jack.h>
#include <pa_linux_alsa.h>
#include <sched.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tone/graph.h"

namespace tone {
namespace {

void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack_message(const char*) {}

}  // namespace

// ALSA and JACK print dozens of lines while PortAudio probes for devices, and one per underrun.
// Their own error hooks silence them; standard error itself stays open for our own lines.
void silence_audio_back_ends() {
  snd_lib_error_set_handler(ignore_alsa_message);
  // PortAudio loads JACK itself when built with it; look the hooks up rather than depend on it.
  using JackHook = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto hook = reinterpret_cast<JackHook>(dlsym(RTLD_DEFAULT, name))) hook(ignore_jack_message);
  }
}

namespace {

sched_param realtime_priority(Urgency urgency) {
  return sched_param{sched_get_priority_min(SCHED_FIFO) + static_cast<int>(urgency)};
}

}  // namespace

// PulseAudio's ALSA plugin moves our samples to the server on a thread of its own ("threaded-ml"),
// at normal priority: on a busy machine it is the thread that starves, behind our real-time
// callback thread, and the server plays silence in the middle of a note. It carries samples as
// the callback does, and ranks so. (PipeWire's plugin moves them on the PipeWire client's data
// thread, which PipeWire's own real-time module ranks, through rtkit on a desktop; the plugin's
// own thread, "alsa-pipewire", only runs the stream's control and is left as it is.)
std::vector<ThreadOfThisProcess> threads_of_this_process() {
  std::vector<ThreadOfThisProcess> threads;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return threads;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    ThreadOfThisProcess thread{std::atoi(task->d_name), ""};
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::getline(comm, thread.name);
    threads.push_back(thread);
  }
  closedir(tasks);
  return threads;
}

void raise_sound_server_client_thread() {
  const sched_param priority = realtime_priority(Urgency::carry);
  for (const ThreadOfThisProcess& thread : threads_of_this_process())
    if (thread.name == "threaded-ml") sched_setscheduler(thread.tid, SCHED_FIFO, &priority);  // refused: fine
}

// What a user can act on first, the audio library's own words after it for a bug report.
std::string no_sound(const char* what, PaError error) {
  return std::string("no sound: ") + what + ", most likely because no sound server or audio device is reachable (" +
         Pa_GetErrorText(error) + ")";
}

namespace {

// ALSA's first complaint while its configuration is checked; only the checking thread writes
// it, and only while no stream (and so no other ALSA user of ours) runs.
std::string alsa_complaint;

void keep_alsa_complaint(const char*, int, const char*, int, const char* format, ...) {
  if (!alsa_complaint.empty()) return;
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  alsa_complaint = text;
}

// A broken ALSA configuration (unreadable, or with no default device at all) makes the audio
// library abort inside its initialisation, core dump and all. ALSA's own loading of it, done
// first, tells the same fault as an error.
std::string check_alsa_configuration() {
  alsa_complaint.clear();
  snd_lib_error_set_handler(keep_alsa_complaint);
  const int error = snd_config_update();
  snd_config_t* device = nullptr;
  const bool has_default = error >= 0 && snd_config && snd_config_search(snd_config, "pcm.default", &device) == 0;
  snd_lib_error_set_handler(ignore_alsa_message);
  if (has_default) return {};
  const std::string why = !alsa_complaint.empty() ? alsa_complaint
                          : error < 0             ? snd_strerror(error)
                                                  : "no default device defined";
  return "no sound: the ALSA configuration cannot be read; check ALSA_CONFIG_PATH and ~/.asoundrc (ALSA: " + why +
         ")";
}

// Periods PortAudio's ALSA code divides a buffer into when it picks the period (see
// open_output_stream).
constexpr int PERIODS_ASKED = 8;

}  // namespace

std::string initialise_library() {
  if (std::string error = check_alsa_configuration(); !error.empty()) return error;
  PaJack_SetClientName(JACK_CLIENT_NAME);
  const PaError error = Pa_Initialize();
  if (error != paNoError)
    return std::string("no sound: the audio library (PortAudio) cannot start; check that the system's sound "
                       "packages are installed and configured (") +
           Pa_GetErrorText(error) + ")";
  PaAlsa_SetNumPeriods(PERIODS_ASKED);  // before any stream: it is read as each one opens
  return {};
}

void make_realtime(pthread_t thread, Urgency urgency) {
  const sched_param priority = realtime_priority(urgency);
  pthread_setschedparam(thread, SCHED_FIFO, &priority);  // refused: fine
}

static_assert(BUFFERING.buffers < PERIODS_ASKED,
              "more buffers than PortAudio's ALSA code is asked to divide a buffer into (see below)");

PaError open_output_stream(PaDeviceIndex device, PaStreamCallback* callback, void* user, PaStream** stream) {
  PaStreamParameters parameters{};
  parameters.device = device;
  parameters.channelCount = 1;
  parameters.sampleFormat = paFloat32;
  // What the server runs is what PortAudio's ALSA code makes of the frames per callback F and the
  // latency L asked for: a period of (F + max(F, L)) / P rounded up to whole callbacks, P being
  // the periods it is told to divide a buffer into (4 unless told), and a whole buffer of L and
  // one period. With P = 8, L = (buffers - 0.5) F gives periods of F up to 7 buffers; with 4,
  // 4 buffers that way would run as periods of 2F, the callbacks in back-to-back pairs. A sound
  // test checks what the server runs.
  const double frames = static_cast<double>(BUFFERING.frames_per_buffer);
  parameters.suggestedLatency = (BUFFERING.buffers - 0.5) * frames / SAMPLE_RATE;
  // paClipOff: the mixer already keeps the sum within full scale.
  return Pa_OpenStream(stream, nullptr, &parameters, SAMPLE_RATE, BUFFERING.frames_per_buffer, paClipOff, callback,
                       user);
}

PaDeviceIndex graph_output_device() {
  const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
  const PaHostApiInfo* host = jack >= 0 ? Pa_GetHostApiInfo(jack) : nullptr;
  return host ? host->defaultOutputDevice : paNoDevice;
}

bool library_joins_a_graph() {
  return graph_library_in_front() || Pa_HostApiTypeIdToHostApiIndex(paJACK) >= 0;
}

PaError open_graph_stream(PaDeviceIndex device, double rate, int channels, PaStreamCallback* callback, void* user,
                          PaStream** stream) {
  PaStreamParameters parameters{};
  parameters.device = device;
  parameters.channelCount = channels;
  parameters.sampleFormat = paFloat32;
  // Any fixed size would put PortAudio's own buffer between the graph's cycle and the callback.
  return Pa_OpenStream(stream, nullptr, &parameters, rate, paFramesPerBufferUnspecified, paClipOff, callback, user);
}

}  // namespace tone

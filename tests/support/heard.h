// What a listener hears in a sound server's capture: pure logic apart from the servers, so that
// its tests need neither a server nor an audio library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace support {

// A run of this many zeros or more inside a sound is silence the server inserted: a note's own
// samples never hold as many in a row. A sound server inserts it when our data comes late, as it
// does now and then when a shared machine stalls it.
inline constexpr std::size_t INSERTED_SILENCE = 32;

// How many zeros `capture` holds in a row from `at`, up to `limit`.
std::size_t zeros_from(const std::vector<float>& capture, std::size_t at, std::size_t limit);

// What the server played, as a listener hears it: from the sample before the first non-zero one
// to the last non-zero one, with any run of inserted silence in between taken out. Inserted
// silence shifts the rest of a note later but loses nothing; tests judge that separately.
struct Heard {
  std::size_t begin = 0;          // index in the capture
  std::size_t end = 0;            // index in the capture after the last sound
  std::vector<float> samples;     // inserted silence taken out
  std::size_t inserted_gaps = 0;  // how many runs of silence were taken out
  bool captures_disagreed = false;  // a second capture heard otherwise (the fuller one is kept)
  bool cut_short = false;           // the capture ended in sound: what came after is missing
  // Graph cycles the server ran meanwhile in which a client, the captures included, had not
  // delivered: a capture that missed one lost its samples without a trace in what it heard.
  std::uint64_t missed_cycles = 0;
  // Where the sink has a second channel: its samples as heard the same way (take_heard).
  std::vector<float> second_channel;
};
Heard heard(const std::vector<float>& capture);

}  // namespace support

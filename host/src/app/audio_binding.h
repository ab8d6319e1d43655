// Binds the native audio side to the shell: the output device layer of this machine, the audio
// runtime's view of the shell (events, the client id blocks, the surround flag) and the watcher
// that tells the page when the default output changes.
#pragma once

#include "native_audio/output/audio_commands.h"

namespace app {

class Application;

// The commands' view of audio for this application (events go to it).
native_audio::CommandEnv& audio_env(Application& app);

// For the end-to-end harness only: commits a synthetic stereo tone of `seconds` as source `gen`,
// as a load would, and answers {"gen","rate"} or the refusal.
native_audio::Answer commit_test_tone(Application& app, std::uint64_t gen, double seconds);

// Installs the default-output watcher: every change emits "audio-output-changed".
void watch_default_output(Application& app);

}  // namespace app

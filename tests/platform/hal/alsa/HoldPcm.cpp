// Holds an ALSA PCM open, as another player would, until its input closes:
//   orvalis_hold_pcm NAME   (prints "held" once the PCM is open)
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_PLAYBACK, 0) < 0) return 1;
  std::puts("held");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  snd_pcm_close(pcm);
  return 0;
}

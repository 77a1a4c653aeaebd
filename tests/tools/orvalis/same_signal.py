"""Whether a capture holds exactly the frames of a signal: both 16-bit
stereo 44.1 kHz WAV files, compared frame by frame after the silence at
either end is trimmed. Exits non-zero with where they part.

Usage: same_signal.py SIGNAL.wav CAPTURE.wav"""
import sys
import wave


def frames(path):
    w = wave.open(path, "rb")
    assert (w.getsampwidth(), w.getnchannels(), w.getframerate()) == (2, 2, 44100), path
    data = w.readframes(w.getnframes())
    return [data[i:i + 4] for i in range(0, len(data), 4)]


def trim(f):
    z = b"\0\0\0\0"
    a, b = 0, len(f)
    while a < b and f[a] == z:
        a += 1
    while b > a and f[b - 1] == z:
        b -= 1
    return f[a:b]


src, cap = trim(frames(sys.argv[1])), trim(frames(sys.argv[2]))
if src != cap:
    n = next((i for i, (x, y) in enumerate(zip(src, cap)) if x != y), min(len(src), len(cap)))
    sys.exit("source %d frames, capture %d frames (%d missing), first difference at frame %d" %
             (len(src), len(cap), len(src) - len(cap), n))

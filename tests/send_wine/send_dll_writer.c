/* A program in plain C that publishes through Kestrune_Bridge_Send_x64.dll, as a user's program
 * would: one picture, again and again at 30 frames a second.
 *
 * usage: send_dll_writer <channel code> <width> <height> yuy2|bgra <seconds> <seed>
 * The picture: YUY2 bytes, or BGRA pixel pairs of one colour, from a linear congruential sequence
 * of the seed (x = x * 1103515245 + 12345, each byte the top 8 bits). Exit status: 0 done,
 * 2 bad arguments, 3 the channel has a live writer, 4 any other refusal, 5 a frame failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "kestrune/bridge_send.h"

static unsigned char Next(unsigned* x) {
  *x = *x * 1103515245u + 12345u;
  return (unsigned char)(*x >> 24);
}

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const unsigned long code = strtoul(argv[1], NULL, 0);
  const int width = atoi(argv[2]), height = atoi(argv[3]);
  const int bgra = strcmp(argv[4], "bgra") == 0;
  const int seconds = atoi(argv[5]);
  unsigned x = (unsigned)strtoul(argv[6], NULL, 0) * 2654435761u + 12345u;
  if (code == 0 || code > 0xFFFF || width < 2 || height < 1 || (!bgra && strcmp(argv[4], "yuy2") != 0)) return 2;

  kb_sender* sender = NULL;
  int r = kb_sender_open((uint16_t)code, width, height, 30, 1, &sender);
  if (r != KB_SEND_OK) {
    printf("open: %s\n", kb_send_error_text(r));
    return r == KB_SEND_E_CHANNEL_BUSY ? 3 : 4;
  }
  const size_t bpp = bgra ? 4 : 2;
  const size_t size = (size_t)width * height * bpp;
  unsigned char* picture = (unsigned char*)malloc(size);
  if (picture == NULL) return 4;
  if (bgra) {
    for (size_t i = 0; i < size; i += 8) {
      picture[i] = Next(&x), picture[i + 1] = Next(&x), picture[i + 2] = Next(&x), picture[i + 3] = 255;
      memcpy(picture + i + 4, picture + i, 4);
    }
  } else {
    for (size_t i = 0; i < size; ++i) picture[i] = Next(&x);
  }
  printf("open\n");
  fflush(stdout);

  int status = 0;
  const DWORD start = GetTickCount();
  for (long n = 0; seconds <= 0 || GetTickCount() - start < (DWORD)seconds * 1000u; ++n) {
    r = kb_sender_send(sender, picture, bgra ? KB_SEND_BGRA : KB_SEND_YUY2, (int32_t)(width * bpp), KB_SEND_TIME_AUTO);
    if (r < 0) {
      printf("send: %s\n", kb_send_error_text(r));
      status = 5;
      break;
    }
    const DWORD due = (DWORD)((n + 1) * 1000 / 30);
    const DWORD now = GetTickCount() - start;
    if (due > now) Sleep(due - now);
  }
  kb_sender_free(sender);
  free(picture);
  return status;
}

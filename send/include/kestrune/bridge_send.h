/* Kestrune bridge sender: publish video frames from any program into a bridge channel, where the
 * Kestrune virtual camera of every other process picks them up. Plain C; no Windows or DirectShow
 * header is needed.
 *
 * A sender publishes YUY2 frames of the size it was opened with, exactly as the bridge sink filter
 * does for a YUY2 input of that size and rate. Frames handed over in another layout are converted
 * (see kb_send_format). One sender is used by one thread at a time; any number of senders on
 * different channels may live in one process.
 *
 * Colour of RGB input: BT.601 limited range, the inverse of the camera's YUY2-to-RGB conversion:
 *   Y = 16 + 0.257 R + 0.504 G + 0.098 B   (plus 0.43 that the camera's truncation takes back)
 *   U = 128 - 0.148 R - 0.291 G + 0.439 B,  V = 128 + 0.439 R - 0.368 G - 0.071 B
 * U and V are taken from the average of the two pixels of each horizontal pair (chroma sited
 * between them). A picture whose pixel pairs share a colour comes back from the camera as RGB32
 * within 2 levels per channel (99.6 % of all colours within 1). NV12 and I420 chroma rows each
 * serve the two luma rows they lie between.
 */
#ifndef KESTRUNE_BRIDGE_SEND_H
#define KESTRUNE_BRIDGE_SEND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(KB_SEND_STATIC)
#if defined(KB_SEND_BUILDING)
#define KB_SEND_API __declspec(dllexport)
#else
#define KB_SEND_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KB_SEND_API __attribute__((visibility("default")))
#else
#define KB_SEND_API
#endif

typedef struct kb_sender kb_sender;

/* Pixel layouts of kb_sender_send. `stride` is the distance in bytes from one row to the next as
 * the rows lie in memory; a negative stride says the buffer holds the picture bottom row first
 * (as a Windows bottom-up bitmap) and `pixels` still points at the buffer's first byte. */
enum kb_send_format {
  KB_SEND_BGRA = 1,  /* 4 bytes a pixel: blue, green, red, alpha (ignored); Windows RGB32 */
  KB_SEND_BGRX = 2,  /* the same, fourth byte unused */
  KB_SEND_BGR24 = 3, /* 3 bytes a pixel: blue, green, red; Windows RGB24, OpenCV's BGR */
  KB_SEND_RGBA = 4,  /* 4 bytes a pixel: red, green, blue, alpha (ignored) */
  KB_SEND_YUY2 = 5,  /* Y0 U Y1 V, the bridge's own layout: copied as it is */
  KB_SEND_UYVY = 6,  /* U Y0 V Y1 */
  KB_SEND_NV12 = 7,  /* Y plane, then the interleaved U V plane of (height + 1) / 2 rows, both |stride| apart */
  KB_SEND_I420 = 8,  /* Y plane, then U and V planes of (height + 1) / 2 rows, |stride| / 2 apart */
  KB_SEND_RGB24 = 9  /* 3 bytes a pixel: red, green, blue; as imaging libraries hand RGB pictures */
};

enum kb_send_result {
  KB_SEND_OK = 0,
  KB_SEND_DROPPED = 1,           /* not an error: no block of the bridge could be had now; frame not published */
  KB_SEND_E_NULL = -1,           /* a required pointer is null */
  KB_SEND_E_SIZE = -2,           /* width or height below 1, or a frame too large for a bridge section */
  KB_SEND_E_ODD_WIDTH = -3,      /* YUY2 frames are whole pixel pairs: the width must be even */
  KB_SEND_E_RATE = -4,           /* frame rate numerator or denominator below 1, or a frame longer than the time range */
  KB_SEND_E_CHANNEL = -5,        /* a code that cannot begin a bridge name: 0, a backslash, a control character, *
                                  * a lone surrogate or a noncharacter */
  KB_SEND_E_CHANNEL_BUSY = -6,   /* a live writer owns the channel */
  KB_SEND_E_CHANNEL_LAYOUT = -7, /* the channel's bridge, kept open by its readers, holds another frame size */
  KB_SEND_E_FORMAT = -8,         /* unknown pixel format */
  KB_SEND_E_STRIDE = -9,         /* a row stride shorter than a row of the picture */
  KB_SEND_E_CLOSED = -10,        /* the sender was closed */
  KB_SEND_E_MEMORY = -11,        /* out of memory */
  KB_SEND_E_BRIDGE = -12         /* the bridge could not be created or opened */
};

/* kb_sender_send's timestamp when the frame has none: start = frame count x frame duration. */
#define KB_SEND_TIME_AUTO INT64_MIN

/* Opens a sender on a channel (the code unit that replaces the first character of
 * "VideoStream1"; '0' = 0x30 is the default channel) for frames of width x height at
 * fps_num / fps_den frames a second. Creates the channel's bridge, or claims it when its writer
 * has gone. *out is set on success and null otherwise. */
KB_SEND_API int kb_sender_open(uint16_t channel, int32_t width, int32_t height, int32_t fps_num, int32_t fps_den,
                               kb_sender** out);

/* Publishes one frame of the sender's size. timestamp: start time in 100-ns units, or
 * KB_SEND_TIME_AUTO. Never waits longer than two 10-ms bridge periods; KB_SEND_DROPPED when no
 * block could be had. On any error nothing is written. */
KB_SEND_API int kb_sender_send(kb_sender* sender, const void* pixels, int32_t format, int32_t stride,
                               int64_t timestamp);

/* The same with each plane given apart (NV12: 2 planes, I420: 3, packed formats: 1); each stride
 * may be negative on its own, with planes[i] at the plane's first byte in memory. */
KB_SEND_API int kb_sender_send_planes(kb_sender* sender, const void* const planes[3], const int32_t strides[3],
                                      int32_t format, int64_t timestamp);

/* Marks the bridge stopped and its owner absent, as the sink does when it disconnects, and
 * detaches; later calls on the sender return KB_SEND_E_CLOSED. Closing twice is harmless. */
KB_SEND_API int kb_sender_close(kb_sender* sender);

/* Closes the sender when it is open and frees it. Null is accepted. */
KB_SEND_API void kb_sender_free(kb_sender* sender);

/* Readers attached to the bridge now. */
KB_SEND_API int kb_sender_reader_count(kb_sender* sender, int32_t* count);

/* The frame size the bridge publishes. */
KB_SEND_API int kb_sender_published_size(kb_sender* sender, int32_t* width, int32_t* height);

/* The frame duration in 100-ns units (10,000,000 x fps_den / fps_num, rounded). */
KB_SEND_API int kb_sender_frame_duration(kb_sender* sender, int64_t* duration);

/* A short English text for a result code; never null. */
KB_SEND_API const char* kb_send_error_text(int code);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUNE_BRIDGE_SEND_H */

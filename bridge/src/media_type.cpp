/*
 * Copies and frees media types together with what they own: a format block and, on Windows, a
 * counted reference to pUnk. Create pairs with Delete, which also frees the struct; Copy pairs
 * with Free, which leaves the struct to its caller.
 */
#include "kb/bridge/media_type.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <objbase.h>
#endif

namespace {

void* TaskAlloc(size_t n) {
#ifdef _WIN32
  return CoTaskMemAlloc(n);
#else
  return std::malloc(n);
#endif
}

void TaskFree(void* p) {
#ifdef _WIN32
  CoTaskMemFree(p);
#else
  std::free(p);
#endif
}

// Natively pUnk is an opaque value: there is no COM object behind it to count.
void AddRefUnknown(void* unk) {
#ifdef _WIN32
  if (unk != nullptr) static_cast<IUnknown*>(unk)->AddRef();
#else
  (void)unk;
#endif
}

void ReleaseUnknown(void* unk) {
#ifdef _WIN32
  if (unk != nullptr) static_cast<IUnknown*>(unk)->Release();
#else
  (void)unk;
#endif
}

}  // namespace

// Whatever target held before is overwritten without being freed.
HRESULT BridgeCopyMediaType(BridgeMediaType* target, const BridgeMediaType* source) {
  if (target == nullptr || source == nullptr) return E_POINTER;
  if (source->cbFormat != 0 && source->pbFormat == nullptr) return E_INVALIDARG;
  *target = *source;
  // The assignment copied the source's pointer; target must not share that block.
  target->pbFormat = nullptr;
  if (source->cbFormat != 0) {
    target->pbFormat = static_cast<BYTE*>(TaskAlloc(source->cbFormat));
    if (target->pbFormat == nullptr) {
      target->cbFormat = 0;
      // No reference has been taken yet, so a later free must find none to release.
      target->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
  }
  AddRefUnknown(target->pUnk);
  return S_OK;
}

BridgeMediaType* BridgeCreateMediaType(const BridgeMediaType* source) {
  if (source == nullptr) return nullptr;
  auto* mt = static_cast<BridgeMediaType*>(TaskAlloc(sizeof(BridgeMediaType)));
  if (mt == nullptr) return nullptr;
  if (FAILED(BridgeCopyMediaType(mt, source))) {
    // A failed copy owns nothing, and after E_INVALIDARG the struct is still uninitialised, so
    // only its memory is freed.
    TaskFree(mt);
    return nullptr;
  }
  return mt;
}

void BridgeFreeMediaType(BridgeMediaType& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat != nullptr) {
    TaskFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  ReleaseUnknown(mt.pUnk);
  // Clearing the fields makes a second call harmless.
  mt.pUnk = nullptr;
}

void BridgeDeleteMediaType(BridgeMediaType* mt) {
  if (mt == nullptr) return;
  BridgeFreeMediaType(*mt);
  TaskFree(mt);
}


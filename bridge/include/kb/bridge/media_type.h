// Deep copies of media type records in task memory (CoTaskMemAlloc on Windows, malloc natively),
// with the behaviour of DirectShow's CreateMediaType / CopyMediaType / FreeMediaType /
// DeleteMediaType: a record made here may be freed by those functions and vice versa on Windows.
#pragma once
#include "kb/bridge/section_format.h"

// Copies source into target (format block duplicated, pUnk AddRef'd on Windows). E_POINTER for a
// null argument; E_INVALIDARG for a format length without a format block; E_OUTOFMEMORY leaves
// target without a format block.
HRESULT BridgeCopyMediaType(BridgeMediaType* target, const BridgeMediaType* source);
// A new task-memory record copying source; null when source is null or memory runs out.
BridgeMediaType* BridgeCreateMediaType(const BridgeMediaType* source);
// Frees the format block and releases pUnk; the record itself stays.
void BridgeFreeMediaType(BridgeMediaType& mt);
// FreeMediaType and then frees the record; null is accepted.
void BridgeDeleteMediaType(BridgeMediaType* mt);

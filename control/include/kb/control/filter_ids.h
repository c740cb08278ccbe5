// Identities of the module's objects: the control interface, the two filter classes and their
// friendly names. These values are registered and compiled into hosts; never change them.
#pragma once

#include <windows.h>

// {00401225-4AAC-4F5C-8EAD-DC7C3E2BBD87}
inline constexpr IID IID_IKRVirtualCamera = {
    0x00401225, 0x4aac, 0x4f5c, {0x8e, 0xad, 0xdc, 0x7c, 0x3e, 0x2b, 0xbd, 0x87}};

// {BAAE3417-4D92-4D63-88C5-1C0C5303286B}
inline constexpr CLSID CLSID_VCameraSink = {
    0xbaae3417, 0x4d92, 0x4d63, {0x88, 0xc5, 0x1c, 0x0c, 0x53, 0x03, 0x28, 0x6b}};

// {E69E8354-F381-4AD3-8704-8ED4D184A2B1}
inline constexpr CLSID CLSID_VCameraSource = {
    0xe69e8354, 0xf381, 0x4ad3, {0x87, 0x04, 0x8e, 0xd4, 0xd1, 0x84, 0xa2, 0xb1}};

inline constexpr wchar_t KR_SINK_FILTER_NAME[] = L"Kestrune Bridge Sink Video";
inline constexpr wchar_t KR_SOURCE_FILTER_NAME[] = L"Kestrune Bridge Video Source";

/* What the test application's visualisation (TestAppVisu.c) and the tests that watch it agree on:
 * the rectangle and colours of its frames, its clients and buffers, and where it counts events.
 * The tests read the TestAppVisu* variables back from the application's data area. */
#pragma once

#include "IecAbi.h"

#define TESTAPP_VISU_TASK "VisuTask"
#define TESTAPP_VISU_INTERVAL_US 50000

#define TESTAPP_VISU_CLIENTS 4
#define TESTAPP_VISU_BUFFER 65536
/* The large-frame variant's leading command of this many payload bytes (id 0: draws nothing). */
#define TESTAPP_VISU_LARGE_PAD 40000

/* The filled rectangle (corners inside it), its colour before and after a mouse-down inside it,
 * and the background over the whole client area (640 x 480 until a client size event). */
#define TESTAPP_VISU_RECT_X1 40
#define TESTAPP_VISU_RECT_Y1 40
#define TESTAPP_VISU_RECT_X2 199
#define TESTAPP_VISU_RECT_Y2 119
#define TESTAPP_VISU_COLOUR_A 0xFF0000C0u
#define TESTAPP_VISU_COLOUR_B 0xFF00A000u
#define TESTAPP_VISU_BACKGROUND 0xFFF0F0F0u
#define TESTAPP_VISU_WIDTH 640
#define TESTAPP_VISU_HEIGHT 480

/* The event counters, by type: 2, 4, 8, 16, 128, 256, 257, 516, 517, anything else. */
#define TESTAPP_VISU_EVENT_KINDS 10

/* One client the visualisation took over (TestAppVisuClients[i] has IEC client id i + 1). */
typedef struct TestAppVisuClient {
    int32_t ExternId;
    int16_t IecId;      /* 0: the slot is free */
    uint8_t bToggled;
    uint8_t byReserved;
    int16_t Width;
    int16_t Height;
    uint32_t Frames;
    VisuPaintBuffer Buffer;
} TestAppVisuClient;

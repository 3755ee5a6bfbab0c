// The GPIO library ("GPIOLib"): direction, level, alternate function and edge detection of
// the GPIOs of PXA27x, PXA3xx (PXA300, PXA310, PXA320), Tegra 2 and Tegra 3 behind one set of
// functions that take a GPIO number; the PXA3xx pad registers and the Tegra pin multiplexer,
// pull and tristate controls; and the same through the pins of the module's connectors.
//
// Every function initialises the library on first use (InitGPIOLib). A GPIO number not below
// the processor's GPIO count (121, 146, 135, 139, 222, 244) is refused: 0, or -1 where said,
// and the hardware is not touched. On PXA3xx a number from 128 on stands for the second pad of
// GPIO number - 128.
//
// Board data (GpioTables.h): the connector, pad and pin-register tables beyond the rows the
// library carries come from the board description:
//   [MainConnector]        pin = GPIO on PXA270, PXA320, PXA300, PXA310, Tegra2, Tegra3
//                          (six entries; "-" none, "99+113" two GPIOs on one pin)
//   [X2Connector]          pin = GPIO on PXA270, PXA320, PXA300, PXA310 (pins 1-18)
//   [Connector320]         pin = GPIO (the 320-pin module: Tegra 3 with module type 1)
//   [PXA320.PadIndex]      GPIO = word index of its pad register from 0x40E10124
//   [PXA300.PadOffset]     GPIO = byte offset of its pad register from 0x40E10000 (PXA300/310)
//   [Tegra2.Group]         group name = mux, pull, tristate as "register:shift" or "-"
//   [Tegra2.PinGroup]      GPIO = group name
//   [Tegra3.PinRegister]   GPIO = word index of its pin register from 0x70003000
// A pin without an entry has no GPIO (0xFFFF); a GPIO without a pad or pin register reads 0
// there and its writes leave the registers unchanged.
#pragma once

#include <cstdint>

// Maps the registers of the processor; 1 on success. An unsupported processor is reported
// ("ERROR: GPIOLib: This processor is not supported (procID: %x)") and nothing is mapped.
int32_t InitGPIOLib();
// For a caller with its own mapping of the GPIO block on a PXA processor (pads from 0x4B0 on,
// pad index n for GPIO n); also sets the processor's GPIO count. Releases the library's own
// mappings first.
int32_t InitGPIOLibEx(void* gpioBlock);
// The same for Tegra with the GPIO controller and the pin multiplexer.
int32_t InitGPIOLibTegraEx(void* gpioController, void* pinMultiplexer);
// Unmaps the library's own mappings (never a caller's) and forgets the pointers.
void DeInitGPIOLib();

// 1 output, 0 input.
int32_t GetGPIODir(uint32_t gpio);
int32_t SetGPIODir(uint32_t gpio, uint32_t output);
int32_t GetGPIOLevel(uint32_t gpio);
int32_t SetGPIOLevel(uint32_t gpio, uint32_t level);
// PXA3xx pad function, PXA27x alternate function, Tegra: -1 in GPIO mode, else the mux field.
int32_t GetGPIOAltFn(uint32_t gpio);
// Sets the function (-1: the GPIO's default function); where it is the GPIO function, also
// the direction. 1 when done.
int32_t SetGPIOAltFn(uint32_t gpio, int32_t function, uint32_t output);
uint32_t GetGPIOPadConfig(uint32_t gpio);
int32_t SetGPIOPadConfig(uint32_t gpio, uint32_t value);
// PXA: 1 rising + 2 falling; Tegra 2: (level ? 4 : 0) + (both ? 3 : rising/high ? 1 : 2);
// -1 elsewhere.
int32_t GetGPIOEdgeDetect(uint32_t gpio);
// Flags: bit 0 rising (high), bit 1 falling (low), bit 2 level (Tegra 2).
int32_t SetGPIOEdgeDetect(uint32_t gpio, uint32_t flags);
int32_t GetGPIOEdgeStatus(uint32_t gpio);
int32_t ClearGPIOEdgeStatus(uint32_t gpio);
// The GPIO function of a GPIO: 0-3 on PXA, 255 (GPIO mode) on Tegra, -1 when it has none.
int32_t GetDefaultGPIOFn(uint32_t gpio);

// Tegra pin functions (refused on other processors).
int32_t GetTegraPinMux(uint32_t gpio);
// Values above 3 do not fit the two-bit field and are refused.
int32_t SetTegraPinMux(uint32_t gpio, uint32_t value);
int32_t GetTegraPull(uint32_t gpio);
int32_t SetTegraPull(uint32_t gpio, uint32_t value);
int32_t GetTegraTristate(uint32_t gpio);
int32_t SetTegraTristate(uint32_t gpio, uint32_t on);
// Copies the GPIO's Tegra 2 pin-group name (at most 6 bytes with its zero).
int32_t GetTegraPinGroupName(uint32_t gpio, char* buffer);
uint32_t ReadTegraPinReg(uint32_t gpio);
int32_t WriteTegraPinReg(uint32_t gpio, uint32_t value);
int32_t SetTegraOpenDrain(uint32_t gpio, uint32_t on);

// The GPIO entry of a connector pin (main connector, or X2 with `onX2`): low byte the GPIO,
// high byte a second GPIO on the pin (0xFF none), 0xFFFF no GPIO. 1, or 0 when refused.
int32_t GetGPIOFromPin(uint32_t pin, uint32_t onX2, uint16_t* entry);
// The GPIO functions by main-connector pin; 0 when the pin does not translate.
int32_t GetPinDir(uint32_t pin);
int32_t SetPinDir(uint32_t pin, uint32_t output);
int32_t GetPinLevel(uint32_t pin);
int32_t SetPinLevel(uint32_t pin, uint32_t level);
int32_t GetPinAltFn(uint32_t pin);
int32_t SetPinAltFn(uint32_t pin, int32_t function, uint32_t output);

void GetGPIOLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build);

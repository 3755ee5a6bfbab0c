// The clock library: peripheral clocks on and off, whether a clock runs, on Tegra a clock's
// source and divider for a requested rate and the rate a peripheral gets, and a busy-wait in
// microseconds on the processor's free-running timer. It initialises itself on first use.
//
// Clock ids: on PXA the library's clock indexes 0-36 (14 the I2C unit, 15 the PXA270 power
// I2C unit); on Tegra the clock-enable bit numbers 0-127 (12, 54, 67, 47 the I2C units 1, 2,
// 3, 5). Ids from 128 on are refused: the peripheral table has 128 entries.
#pragma once

#include <cstdint>

// Maps the registers of the processor; 1 when it is supported and they are mapped. An
// unsupported processor maps nothing but counts as initialised.
uint32_t InitClkLib();
void DeInitClkLib();
// EnableClockEx(id, on, -1).
uint32_t EnableClock(uint32_t id, uint32_t on);
// PXA: sets (on 1) or clears (on 0) the enable bit and waits until it reads back, 1 when it
// did within 1,000,001 reads (other states are refused). Tegra: SetClockSource(id, on, 255,
// divider) and 1. Others: 0.
uint32_t EnableClockEx(uint32_t id, uint32_t on, int32_t divider);
uint32_t IsClockEnabled(uint32_t id);
// Tegra: the enable bit, then (on 1) source and divider in the order that never runs the
// peripheral faster than either setting asks: selector 255 takes the peripheral's default
// source (none: the source is left alone), divider -1 its default divider. 1, or 0 when
// refused.
uint32_t SetClockSource(uint32_t id, uint32_t on, uint32_t selector, int32_t divider);
// Tegra: source and divider for a rate in [low, high] (either order); mode 0 takes the
// preferred source, mode 1 the rate closest to the middle. The rate set, or 0 when no source
// reaches the range (the clock is then left alone).
uint32_t SetClockRate(uint32_t id, uint32_t low, uint32_t high, uint32_t mode);
// Tegra: the rate the peripheral gets, Hz; 0 elsewhere.
uint32_t GetClockRate(uint32_t id);
// Tegra: a source's rate, Hz (fixed sources nominal, PLLs from their base registers).
uint32_t GetSourceFrequency(uint32_t source);
// Busy-waits n microseconds on the free-running timer; returns at once on other processors.
void ClkDelayUs(uint32_t microseconds);
void GetClkLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build);

// Integers as text without the printf machinery, which a long-running
// process would otherwise keep resident for a few tiny formats.
#pragma once

#include <stddef.h>

// Room for any int in decimal with its sign, a newline and a zero byte.
constexpr size_t DECIMAL_MAX = 14;

// Writes value in decimal at buf followed by a zero byte; returns its length.
size_t format_decimal(char *buf, long value);

// The control's 32 read/write fields, listed once, in the order of the automation interface:
// the latest sample, the 24 calibration values of the settings record (four groups of six:
// gyroscope X, Y, Z, then accelerometer X, Y, Z), and the receive queue's high-water mark.
//
// GYROVANE_PUBLIC_FIELDS(X) expands X(name) for each of them, so the member declarations, the
// table of names and the automation accessors all come from this one list.
#pragma once

// clang-format off
#define GYROVANE_PUBLIC_FIELDS(X) \
  X(GYROX)                        \
  X(GYROY)                        \
  X(GYROZ)                        \
  X(ACCELX)                       \
  X(ACCELY)                       \
  X(ACCELZ)                       \
  X(TEMP)                         \
  X(ZERO_GYRO_X)                  \
  X(ZERO_GYRO_Y)                  \
  X(ZERO_GYRO_Z)                  \
  X(ZERO_ACCEL_X)                 \
  X(ZERO_ACCEL_Y)                 \
  X(ZERO_ACCEL_Z)                 \
  X(GAIN_GYRO_X)                  \
  X(GAIN_GYRO_Y)                  \
  X(GAIN_GYRO_Z)                  \
  X(GAIN_ACCEL_X)                 \
  X(GAIN_ACCEL_Y)                 \
  X(GAIN_ACCEL_Z)                 \
  X(TCZERO_GYRO_X)                \
  X(TCZERO_GYRO_Y)                \
  X(TCZERO_GYRO_Z)                \
  X(TCZERO_ACCEL_X)               \
  X(TCZERO_ACCEL_Y)               \
  X(TCZERO_ACCEL_Z)               \
  X(TCGAIN_GYRO_X)                \
  X(TCGAIN_GYRO_Y)                \
  X(TCGAIN_GYRO_Z)                \
  X(TCGAIN_ACCEL_X)               \
  X(TCGAIN_ACCEL_Y)               \
  X(TCGAIN_ACCEL_Z)               \
  X(lngMaxQueue)
// clang-format on

// NV item client: single NV items written and read through the NV item device "/dev/cpnv", and
// its two control requests. Messages go to standard error through perror; nothing is logged.
//
// Write message (32-bit little-endian): command, item id, item length, item data. A message of at
// most 128 bytes (item length up to 116) is sent as a 128-byte block, zero-filled after the data;
// a longer one at exactly 12 + item length bytes.
#pragma once

#include <cstdint>

#define CPNV_DEVICE "/dev/cpnv"
#define CPNV_CMD_WRITE_17 17
#define CPNV_CMD_WRITE_18 18
#define CPNV_CMD_WRITE_19 19
#define CPNV_CONTROL_1 0x2001
#define CPNV_CONTROL_2 0x2002

// Descriptor of the device, -1 until the first operation opens it; it stays open for the life of
// the process.
extern int cpnv_fd;

// Opens the device for reading and writing: the descriptor, or -1 after
// perror("open cpnv dev fd fail\n"). Does not store it in cpnv_fd.
int lib_init();

// Sends one write message. Data present and length positive, else -1. 0, or -1 after
// perror("cpnv write error\n") when the device took less than the whole message.
int cpnv_write(uint32_t i_cmd, uint32_t i_item_id, const void *i_data, int i_len);
int cpnv_item_write_17(uint32_t i_item_id, const void *i_data, int i_len);
int cpnv_item_write_18(uint32_t i_item_id, const void *i_data, int i_len);
int cpnv_item_write_19(uint32_t i_item_id, const void *i_data, int i_len);

// Reads an item into o_data (i_len bytes; shorter items go through a 4-byte request buffer).
// 0, or -1 after perror("cpnv read error\n") with o_data cleared; -1 for absent data or a length
// that is not positive.
int cpnv_NvItemRead(uint32_t i_item_id, void *o_data, int i_len);

// Control requests 0x2001 and 0x2002: the request's result, or -1 after
// perror("cpnv ioctrl error\n").
int cpnv_control_1();
int cpnv_control_2();

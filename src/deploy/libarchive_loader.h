#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "util/errors.h"

namespace vorlik {

// The libarchive functions this program uses, looked up in libarchive.so.13.
// The library is opened on first use only, so commands that never pack or
// read an archive do not pay for loading it.
// Members keep the names of the C functions they hold: the loader binds each by its name.
// NOLINTBEGIN(readability-identifier-naming)
struct LibarchiveApi {
  // Writing.
  decltype(&::archive_write_new) write_new;
  decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted;
  decltype(&::archive_write_set_bytes_per_block) write_set_bytes_per_block;
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block;
  decltype(&::archive_write_open2) write_open2;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_data) write_data;
  decltype(&::archive_write_finish_entry) write_finish_entry;
  decltype(&::archive_write_close) write_close;
  decltype(&::archive_write_free) write_free;
  // Reading.
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_read_free) read_free;
  // Both.
  decltype(&::archive_error_string) error_string;
  // Entries.
  decltype(&::archive_entry_new) entry_new;
  decltype(&::archive_entry_free) entry_free;
  decltype(&::archive_entry_clear) entry_clear;
  decltype(&::archive_entry_copy_pathname) entry_copy_pathname;
  decltype(&::archive_entry_set_filetype) entry_set_filetype;
  decltype(&::archive_entry_set_perm) entry_set_perm;
  decltype(&::archive_entry_set_uid) entry_set_uid;
  decltype(&::archive_entry_set_gid) entry_set_gid;
  decltype(&::archive_entry_copy_uname) entry_copy_uname;
  decltype(&::archive_entry_copy_gname) entry_copy_gname;
  decltype(&::archive_entry_set_size) entry_set_size;
  decltype(&::archive_entry_set_mtime) entry_set_mtime;
  decltype(&::archive_entry_copy_symlink) entry_copy_symlink;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_uname) entry_uname;
  decltype(&::archive_entry_gname) entry_gname;
  decltype(&::archive_entry_uid) entry_uid;
  decltype(&::archive_entry_gid) entry_gid;
  decltype(&::archive_entry_mtime) entry_mtime;
};
// NOLINTEND(readability-identifier-naming)

// The loaded functions, or an error naming the missing library or symbol.
// Loads once per process; later calls return the same answer.
Result<const LibarchiveApi*> libarchive();

}  // namespace vorlik

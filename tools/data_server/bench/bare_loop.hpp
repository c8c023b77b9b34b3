// The bare SQLite loop: the statements the data server runs for a record and its injection
// state, on a copy of its schema, with nothing around them (no sockets, no parsing, no
// threads). The reference of the server's and of shuttle's storage figures.
#pragma once

#include <string>

namespace data_server_bench {

enum class BareCommits {
  kPerRecord,          // the record and its state in one transaction
  kPerRecordAndState,  // a transaction each, as a lone station's two exchanges get them
};

// Records a second over seconds on a fresh database at path; synchronous is SQLite's
// setting ("FULL": every commit synced, as the server; "NORMAL"). 0 when the file cannot
// be opened. The caller removes path and its "-wal" and "-shm" files.
double bare_loop(const std::string& path, const char* synchronous, int seconds,
                 BareCommits commits = BareCommits::kPerRecord);

}  // namespace data_server_bench

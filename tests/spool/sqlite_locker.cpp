// Holds a lock on a SQLite database until it is signalled to end, as
// another program using the same file might: "write" holds the write lock
// (readers go on), "all" holds the file in exclusive locking mode (nobody
// else reads or writes). Prints "locked" once it holds it.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "write") != 0 && std::strcmp(argv[2], "all") != 0)) {
        std::fprintf(stderr, "usage: %s FILE write|all\n", argv[0]);
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
    sqlite3_busy_timeout(db, 10000);
    const bool all = std::strcmp(argv[2], "all") == 0;
    const char* sql = all ? "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                            "CREATE TABLE IF NOT EXISTS locker(x); INSERT INTO locker VALUES(1);"
                          : "BEGIN EXCLUSIVE; CREATE TABLE IF NOT EXISTS locker(x); INSERT INTO locker VALUES(1);";
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", error ? error : "lock failed");
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    // Ended by a signal: the system gives the locks back, and the next
    // opener rolls the unfinished transaction back.
    while (true) ::pause();
}

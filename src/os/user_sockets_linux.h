// Datagram sockets that the other processes of this user reach through a file in a folder that
// only this user may enter: the windows found by title and the named events are such sockets.
// What they share lives here; only their Linux implementations include it.
//
// The sockets are reached through descriptors: the folder's descriptor when a socket binds
// (/proc/self/fd/<folder>/<name>) and a descriptor of the socket file when a datagram is sent
// (/proc/self/fd/<file>). A socket address holds at most 107 bytes of path, and a file name may
// be longer (the hex of a 64-byte title alone takes 128); going through descriptors also keeps
// every step on the folder that was checked, whatever happens to its path meanwhile.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace os::user_sockets {

// $XDG_RUNTIME_DIR/<name> when that variable is set, else /tmp/<name>-<uid>.
std::string FolderPath(std::string_view name);

// Opens the folder at `path` after checking that it is a folder of this user's that no other
// user may enter; with `create`, a missing one is made (mode 0700). The descriptor, or -1 with
// `error` set when the folder is unsafe or cannot be made, or -1 with `error` empty when it is
// missing and not to be made. `noun` names the folder in the sentences ("window folder").
int OpenFolder(const std::string& path, std::string_view noun, bool create, std::string& error);

// Binds a new non-blocking datagram socket under the file name `name` in the folder, which only
// this user may reach (mode 0600). The socket is bound under a name that no sender looks for and
// then renamed in one step, so that a sender finds either nothing or a socket ready to receive;
// a file already at `name` (the socket of an owner that has gone) is replaced. The descriptor,
// or -1 with one sentence in `error` that names `what` ("the window \"Lighting\"") and the
// folder's `path`.
int BindSocket(int folderFd, const std::string& path, const std::string& name,
               const std::string& what, std::string& error);

enum class Delivery {
  kDelivered,  // sent, or a datagram already waits in a full queue
  kNoSocket,   // nothing is at the name
  kOwnerGone,  // a socket file whose owner has closed it (or ended)
  kFailed,     // anything else: `error` holds the errno value
};

// Sends `content` to the socket file `name` in the folder, without waiting. `target` receives
// the file's identity (to remove it only while it is still that file), `error` the errno value
// of a failure.
Delivery Send(int folderFd, const std::string& name, std::string_view content, struct stat& target,
              int& error);

// Removes the file `name` when it is still the file `target`: a socket bound again under the
// name meanwhile stays.
void RemoveIfUnchanged(int folderFd, const std::string& name, const struct stat& target);

// Takes the datagrams waiting on the socket `fd`, without waiting; true when one of them was
// `content`. Datagrams with anything else are taken and ignored.
bool TakeDatagrams(int fd, std::string_view content);

std::string ErrorText(int error);

}  // namespace os::user_sockets

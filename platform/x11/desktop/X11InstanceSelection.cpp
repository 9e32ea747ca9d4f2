/*
 * Decides through an X selection whether this process is the display's one instance. `claim`
 * either takes the selection with a window of its own or sends a message to the present owner's
 * window. The winner keeps its connection open and watched, and `receive` turns arriving messages
 * into the raise handler.
 */
#include "platform/x11/desktop/X11InstanceSelection.h"

#include <sys/epoll.h>

#include <X11/Xlib.h>

namespace kiv {

X11InstanceClaim X11InstanceSelection::claim(const std::string& displayName, MainLoop& loop,
                                             std::function<void()> onRaise) {
  X11InstanceClaim result;
  auto opened = X11Connection::open(displayName);
  auto* connection = std::get_if<std::unique_ptr<X11Connection>>(&opened);
  if (!connection) return result;
  Display* d = (*connection)->display();
  const Atom selection = XInternAtom(d, kSelectionName, False);
  const Atom raise = XInternAtom(d, kRaiseName, False);
  const Window root = DefaultRootWindow(d);

  // With the server grabbed, no other client's request can run between reading the owner and
  // setting it. The XSync after the ungrab sends the release out and waits until it is processed.
  XGrabServer(d);
  const Window owner = XGetSelectionOwner(d, selection);
  Window mine = None;
  if (owner == None) {
    // The window is never mapped; it exists to own the selection and to be the address for raise
    // messages.
    mine = XCreateWindow(d, root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0,
                         nullptr);
    XSetSelectionOwner(d, selection, mine, CurrentTime);
  }
  XUngrabServer(d);
  XSync(d, False);

  if (owner != None) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = owner;
    event.xclient.message_type = raise;
    event.xclient.format = 32;
    X11Connection::ErrorTrap trap(**connection);
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(d, owner, False, NoEventMask, &event);
    (void)trap.failed();  // an owner gone meanwhile: nothing to raise
    result.kind = X11InstanceClaim::Kind::taken;
    return result;
  }
  // Ownership is read back before it is reported; if the selection isn't held by `mine`, the
  // result stays `unavailable`.
  if ((*connection)->lost() || XGetSelectionOwner(d, selection) != mine) return result;

  std::unique_ptr<X11InstanceSelection> instance(new X11InstanceSelection());
  instance->connection_ = std::move(*connection);
  instance->window_ = mine;
  instance->raise_ = raise;
  instance->onRaise_ = std::move(onRaise);
  // The watch holds a plain pointer. It stays valid when `instance` is moved, since the object
  // itself stays on the heap, and the destructor cancels the watch.
  X11InstanceSelection* self = instance.get();
  instance->watch_ =
      loop.watch(instance->connection_->fd(), EPOLLIN, [self](std::uint32_t) { self->receive(); });
  result.kind = X11InstanceClaim::Kind::owned;
  result.owner = std::move(instance);
  return result;
}

X11InstanceSelection::~X11InstanceSelection() {
  watch_.cancel();
  // Closing the connection destroys the window and gives the selection up.
}

void X11InstanceSelection::receive() {
  // A closed socket stays readable, so the watch would fire without end if it were kept.
  if (connection_->lost()) {
    watch_.cancel();
    return;
  }
  Display* d = connection_->display();
  // Several raises read in one pass run the handler once, and only after the queue is empty, since
  // the handler may destroy this object and its connection.
  bool raised = false;
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ClientMessage && event.xclient.window == window_ &&
        event.xclient.message_type == raise_)
      raised = true;
  }
  // A copy: the handler may destroy this object.
  if (raised)
    if (auto run = onRaise_) run();
}

}  // namespace kiv

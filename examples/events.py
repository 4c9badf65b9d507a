# Event-driven script: two ADVANCE handlers, one of which removes itself
# after its first call; a DESTROY handler on a context the script creates
# from a thread of its own; the run ends through event.shutdown().
import threading
import event

calls = []

def once(seconds):
    calls.append("once")
    event.unregister(event.ADVANCE, once)

def every(seconds):
    calls.append("every")
    if calls.count("every") == 3:
        print("handler calls:", calls)
        threading.Thread(target=make_context).start()

def make_context():
    # Outside every event context: a new context can be made here.
    event.createContext(context_started)

def context_started():
    print("second context started")
    # Bound while this context is current, so it runs when this context goes.
    event.register(event.DESTROY, context_destroyed)
    event.shutdown()

def context_destroyed():
    print("second context destroyed")

event.register(event.ADVANCE, once)
event.register(event.ADVANCE, every)

# The default start script of ./run.sh: the `core` vector types and helpers,
# then a few ADVANCE events before the run ends.
from core import *
import event

a = float3(1, 2, 3)
b = float3(4, 5, 6)
print("a + b       =", a + b)
print("a * 2       =", a * 2)
print("dot(a, b)   =", dot(a, b))
print("cross(a, b) =", cross(a, b))
print("length(a)   =", length(a))
print("from tuple  =", float2(*(0.5, 0.25)))

frames = [0]
elapsed = [0.0]

def advance(seconds):
    frames[0] += 1
    elapsed[0] += seconds
    if frames[0] == 10:
        print("10 advances, %.3f s of event time" % elapsed[0])
        event.shutdown()

event.register(event.ADVANCE, advance)
print("waiting for events...")

# Times misc.createFontMesh on texts over the 65,536-vertex limit, and on one
# that fits, with the peak resident size of the run after each call.
#   build/App/zentorix bench/font_mesh_refusal.py
import misc, resource, time

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

for count in (200, 5000, 100000, 1000000):
    text = 'W' * count
    start = time.perf_counter()
    try:
        misc.createFontMesh('DejaVu Sans', 20, 0, text, 0.002, 0.25)
        outcome = 'made'
    except ValueError as e:
        outcome = 'refused (%s)' % e
    print('%8d characters: %8.3f s, peak %6.1f MB, %s' % (count, time.perf_counter() - start, peak_mb(), outcome))

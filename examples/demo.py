# The demo as the demo player plays it: the program starts from a short
# script that opens the demo's package file and runs the demo's main script
# out of it; everything the demo loads from then on (materials, curves,
# texture, mesh and music) comes from that package.
#
# The package is made by demo/make_package.py the first time, and again
# whenever one of its sources beside it changes: the music is synthesised,
# the effects are compiled into materials, the texture and the mesh are made
# there. It is kept in the user's cache folder (XDG_CACHE_HOME, else
# ~/.cache) under zentorix/examples/demo.
#
# ZX_EXAMPLE_FRAMES=n ends the run after n frames and prints a summary;
# ZX_EXAMPLE_SIZE=WxH picks the window size (default 640x360). Closing the
# window ends the run.
import os
import sys

from core import *
import package

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo"))
import make_package

package.open(make_package.ensure(os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo")))
package.runScript("demo_main.py")

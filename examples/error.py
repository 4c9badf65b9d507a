# A script error: the traceback goes to stderr, "Script errors encountered"
# follows, and the program ends with exit code 2.
from core import *

def broken():
    return float3(1, 2, 3) + "text"

broken()

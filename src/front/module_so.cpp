// The shared library is made of the module's layer archives; this file only anchors the target.

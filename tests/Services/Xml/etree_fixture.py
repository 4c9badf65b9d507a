# Writes the document that XmlTest.cpp holds as its xml.etree fixture:
#   python3 etree_fixture.py > out.xml
# Python's writer, UTF-8 with a declaration, indented with ET.indent.
import sys
import xml.etree.ElementTree as ET

root = ET.Element("scene", {"name": "Caf\u00e9 \u2603", "ver": "2"})
cam = ET.SubElement(root, "camera", {"fov": "60", "note": "a<b & \"c\" 'd'"})
ET.SubElement(cam, "pos").text = "1 2 3"
curves = ET.SubElement(root, "curves")
for i in range(3):
    ET.SubElement(curves, "key", {"t": str(i), "v": str(i * 0.5)})
ET.SubElement(root, "title").text = "\u65e5\u672c\u8a9e \U0001F600 <&>"
ET.SubElement(root, "empty")
ET.indent(root)
sys.stdout.buffer.write(ET.tostring(root, encoding="utf-8", xml_declaration=True))

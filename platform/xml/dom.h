// The XML DOM: the document class DOMDocument {2933BF90-7B36-11D2-B20E-00C04F983E60} and the interfaces
// it hands out (IXMLDOMDocument, IXMLDOMNode, IXMLDOMElement, IXMLDOMNodeList), generated from
// xmldom.idl. Programs create the class through COM (CoCreateInstance, or the ProgIDs
// "XmlDom.DOMDocument.1" and "XmlDom.DOMDocument"); see docs/xml.md.
#pragma once

#include "xmldom.h"

namespace trellis::xml {

// A new, empty document, as riid. The same object COM's class object makes.
TRELLIS_EXPORT HRESULT createDocument(REFIID riid, void** ppv);

}  // namespace trellis::xml

#pragma once

#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>

// Scope-bound ownership of one object obtained from the XML library: the holder
// releases it when it goes out of scope, so holders declared in creation order
// release in reverse order on every return path. Every release function used
// here accepts null, so an empty holder is released the same way.
template <typename T>
class CXMLObj {
public:
    using ReleaseFunction = void (*)(T);

    CXMLObj(T object, ReleaseFunction release) : m_Object(object), m_Release(release) {}
    virtual ~CXMLObj() { m_Release(m_Object); }

    CXMLObj(const CXMLObj&) = delete;
    CXMLObj& operator=(const CXMLObj&) = delete;

    T Get() const { return m_Object; }
    explicit operator bool() const { return m_Object != nullptr; }

private:
    T m_Object;
    ReleaseFunction m_Release;
};

// A string returned by the library.
class CXMLString : public CXMLObj<xmlChar*> {
public:
    explicit CXMLString(xmlChar* text) : CXMLObj(text, &FreeString) {}

private:
    // xmlFree is a pointer the library may swap (and a macro in threaded builds).
    static void FreeString(xmlChar* text) { xmlFree(text); }
};

// A parsed document.
class CXMLDoc : public CXMLObj<xmlDocPtr> {
public:
    explicit CXMLDoc(xmlDocPtr doc) : CXMLObj(doc, &xmlFreeDoc) {}
};

// An XPath evaluation context on one document.
class CXMLXPathCtx : public CXMLObj<xmlXPathContextPtr> {
public:
    explicit CXMLXPathCtx(xmlXPathContextPtr ctx) : CXMLObj(ctx, &xmlXPathFreeContext) {}
};

// One XPath result.
class CXMLXPathObj : public CXMLObj<xmlXPathObjectPtr> {
public:
    explicit CXMLXPathObj(xmlXPathObjectPtr obj) : CXMLObj(obj, &xmlXPathFreeObject) {}
};

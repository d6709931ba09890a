// Argument lists of the broker stand-in: the input list a provider reads and
// the output list it adds to.
#include <cstring>

#include "host/cimbroker/internal.h"

namespace cimbroker {

// Holds one call's argument list behind a CMPIArgs handle whose hdl points back at the ArgList, so
// the static table entries find the object again through self(). The host fills the input list
// with add(), and the provider reads it with getArgCount and getArgAt. The provider fills the
// output list through addArg, which converts the value with take_value before add(), and the host
// then copies that list out with args(). Names and texts live in heap-held StringObj entries, so
// pointers handed to the provider stay where they are when later arguments are added.
ArgList::ArgList()
{
   obj_.hdl = this;
   obj_.ft = &kFT;
}

void ArgList::add(const cimHostArg &arg)
{
   // A repeated name replaces the value and its text but keeps its position: adding x=1, y=2 and
   // then x=3 leaves the order x, y with x=3.
   for (auto &e : entries_) {
      if (e->name->text == arg.name) {
         e->value = arg.value;
         e->text = std::make_unique<StringObj>(arg.value.text);
         return;
      }
   }
   auto e = std::make_unique<Entry>();
   e->name = std::make_unique<StringObj>(arg.name);
   // A text object is made for every value, empty for numbers, so get_arg_at can hand out e.text
   // without checking it.
   e->text = std::make_unique<StringObj>(arg.value.text);
   e->value = arg.value;
   entries_.push_back(std::move(e));
}

std::vector<cimHostArg> ArgList::args() const
{
   std::vector<cimHostArg> out;
   for (const auto &e : entries_) {
      out.push_back({e->name->text, e->value});
   }
   return out;
}

ArgList *ArgList::self(const CMPIArgs *args)
{
   return args != nullptr ? static_cast<ArgList *>(args->hdl) : nullptr;
}

CMPIStatus ArgList::add_arg(const CMPIArgs *args, const char *name, const CMPIValue *value,
                            CMPIType type)
{
   ArgList *list = self(args);
   if (list == nullptr || name == nullptr) {
      return status(CMPI_RC_ERR_INVALID_PARAMETER);
   }
   cimHostArg arg;
   arg.name = name;
   CMPIrc rc = take_value(value, type, &arg.value);
   if (rc != CMPI_RC_OK) {
      return status(rc);
   }
   list->add(arg);
   return status(CMPI_RC_OK);
}

CMPIData ArgList::get_arg_at(const CMPIArgs *args, CMPICount index, CMPIString **name,
                             CMPIStatus *rc)
{
   CMPIData data;
   // The reply starts as a null value with a zeroed union, and that is what a bad handle or an
   // index past the end gets back.
   memset(&data, 0, sizeof data);
   data.type = CMPI_null;
   data.state = CMPI_nullValue;
   ArgList *list = self(args);
   if (name != nullptr) {
      *name = nullptr;
   }
   // A null list is an invalid parameter; an index at or past the count is a missing property.
   if (list == nullptr || index >= list->entries_.size()) {
      if (rc != nullptr) {
         *rc = status(list == nullptr ? CMPI_RC_ERR_INVALID_PARAMETER
                                      : CMPI_RC_ERR_NO_SUCH_PROPERTY);
      }
      return data;
   }
   Entry &e = *list->entries_[index];
   if (name != nullptr) {
      *name = &e.name->obj;
   }
   data.type = e.value.type;
   // A value given without data keeps the zeroed union, as the header promises.
   data.state = e.value.null ? CMPI_nullValue : CMPI_goodValue;
   if (!e.value.null) {
      switch (e.value.type) {
      case CMPI_string:
         data.value.string = &e.text->obj;
         break;
      case CMPI_chars:
         data.value.chars = e.text->text.c_str();
         break;
      case CMPI_boolean:
         data.value.boolean = e.value.number != 0 ? 1 : 0;
         break;
      case CMPI_uint32:
      case CMPI_sint32:
         // Both 32-bit types keep the low 32 bits of the stored number: a sint32 of -1 is held as
         // all ones and comes back as 0xFFFFFFFF.
         data.value.uint32 = static_cast<uint32_t>(e.value.number);
         break;
      default:
         // The 64-bit types, and any other tag, copy the whole stored number.
         data.value.uint64 = e.value.number;
         break;
      }
   }
   if (rc != nullptr) {
      *rc = status(CMPI_RC_OK);
   }
   return data;
}

CMPICount ArgList::get_arg_count(const CMPIArgs *args, CMPIStatus *rc)
{
   ArgList *list = self(args);
   if (rc != nullptr) {
      *rc = status(list != nullptr ? CMPI_RC_OK : CMPI_RC_ERR_INVALID_PARAMETER);
   }
   // A bad handle counts as an empty list.
   return list != nullptr ? static_cast<CMPICount>(list->entries_.size()) : 0;
}

const CMPIArgsFT ArgList::kFT = {add_arg, get_arg_at, get_arg_count};

} // namespace cimbroker

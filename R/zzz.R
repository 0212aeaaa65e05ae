.onLoad <- function(libname, pkgname) {
  # broom's generics, when the generics package is installed
  for (generic in c("tidy", "glance", "augment")) s3_register(paste0("generics::", generic), "bibinom_fit")
  # surveillance exports generics scores() and pit() too: whichever of the
  # two is found first, a fit finds its method
  s3_register("surveillance::scores", "bibinom_fit")
  s3_register("surveillance::pit", "bibinom_fit", function(x, ...) pit(x, ...))
}

# Registers a method for a generic of another package, now if that package
# is loaded and whenever it is loaded later, so that the package need not
# be a dependency (the pattern of vctrs::s3_register()).
s3_register <- function(generic, class, method = NULL) {
  parts <- strsplit(generic, "::", fixed = TRUE)[[1L]]
  package <- parts[[1L]]
  name <- parts[[2L]]
  if (is.null(method)) method <- get(paste0(name, ".", class), envir = topenv(), mode = "function")
  register <- function(...) {
    envir <- asNamespace(package)
    if (exists(name, envir = envir)) registerS3method(name, class, method, envir = envir)
  }
  setHook(packageEvent(package, "onLoad"), register)
  if (isNamespaceLoaded(package)) register()
  invisible(NULL)
}

# Helpers shared by the benchmark scripts: command-line options and the time
# and peak memory of one run.

# Value of --name=a,b,c among the script's arguments (split at commas), or
# `default`.
bench_option <- function(args, name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (!length(hit)) return(default)
  strsplit(sub(paste0("^--", name, "="), "", hit[1]), ",")[[1]]
}

# One formatted line of output, printed at once.
line <- function(...) { cat(sprintf(...), "\n", sep = ""); flush.console() }

# Elapsed seconds of `expr`.
elapsed <- function(expr) system.time(expr)[["elapsed"]]

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field, ":"), s, value = TRUE)))
}

# Elapsed seconds of `expr` and the peak resident set (VmHWM, reset first
# through /proc/self/clear_refs where the system allows it) in MB.
measure <- function(expr) {
  gc(FALSE)
  can_reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(value = value, time = t, mem_mb = if (can_reset) status_kb("VmHWM") / 1024 else NA)
}

# Forget what lomvara() keeps from one call for the next (the latest network
# as read, the latest factorised network's analysis), so that the next call
# meets its network as new to the session (an older build keeps less or
# nothing).
forget_kept <- function() {
  for (name in c("kept_network", "factorised_network")) {
    env <- tryCatch(utils::getFromNamespace(name, "lomvara"), error = function(e) NULL)
    if (is.environment(env)) rm(list = ls(env), envir = env)
  }
}

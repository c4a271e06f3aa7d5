// A peer for bench/http_load.sh: Go's net/http answering every request with a fixed body (read
// from a file) and closing the connection, as the servers it is compared with do; with
// -keepalive it keeps connections as net/http does by default.
// Usage: fixed_text -port N -body FILE [-keepalive] -type CONTENT-TYPE   (run with GOMAXPROCS=1)
package main

import (
	"flag"
	"log"
	"net/http"
	"os"
)

func main() {
	port := flag.String("port", "8080", "port on 127.0.0.1")
	bodyFile := flag.String("body", "", "file holding the reply body")
	contentType := flag.String("type", "text/plain", "Content-Type of the reply")
	keepAlive := flag.Bool("keepalive", false, "keep connections (net/http's default)")
	flag.Parse()
	body, err := os.ReadFile(*bodyFile)
	if err != nil {
		log.Fatal(err)
	}
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		h := w.Header()
		h.Set("Content-Type", *contentType)
		if !*keepAlive {
			h.Set("Connection", "close")
		}
		w.Write(body)
	})
	log.Fatal(http.ListenAndServe("127.0.0.1:"+*port, nil))
}

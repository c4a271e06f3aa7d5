// A pooling client for scripts/headless_e2e.py: Go's http.Client as its users use it (one
// client, its Transport's pool), making COUNT GETs of URL, PAUSE milliseconds apart.
// Prints one line per request: "ok reused" / "ok new", "ok retried" for one that the Transport
// sent again on a new connection after the pooled one failed, or "error TEXT".
// Usage: e2e_pool_client URL COUNT PAUSE
package main

import (
	"fmt"
	"io"
	"net/http"
	"net/http/httptrace"
	"os"
	"strconv"
	"time"
)

func main() {
	url := os.Args[1]
	count, _ := strconv.Atoi(os.Args[2])
	pause, _ := strconv.Atoi(os.Args[3])
	client := &http.Client{Timeout: 10 * time.Second}
	for i := 0; i < count; i++ {
		if i > 0 {
			time.Sleep(time.Duration(pause) * time.Millisecond)
		}
		reused := false
		conns := 0
		trace := &httptrace.ClientTrace{GotConn: func(info httptrace.GotConnInfo) {
			reused = info.Reused
			conns++
		}}
		request, _ := http.NewRequest("GET", url, nil)
		request = request.WithContext(httptrace.WithClientTrace(request.Context(), trace))
		response, err := client.Do(request)
		if err == nil {
			_, err = io.Copy(io.Discard, response.Body)
			response.Body.Close()
		}
		switch {
		case err != nil:
			fmt.Println("error", err)
		case conns > 1:
			fmt.Println("ok retried")
		case reused:
			fmt.Println("ok reused")
		default:
			fmt.Println("ok new")
		}
	}
}
